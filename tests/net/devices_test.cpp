/*
 * Exercises the paired-headset store against real files, from the first load of an empty folder to
 * damaged, oversized or linked ones. The fixture points VEILCAST_DATA_DIR at a temporary folder,
 * which is how load finds its place without an argument; add, remove and save then work on the
 * store that load returned. Expected contents come from image, which builds the plaintext by hand,
 * and are compared with what is on disk after unprotecting. Crafted input goes the other way:
 * image, write_plain, then load. The permission, FIFO, link and file size tests use POSIX calls
 * and are built only off Windows.
 */
#include "net/devices.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>

#include "core/bytes.hpp"
#include "core/files.hpp"
#include "core/protect.hpp"
#include "support/temp_dir.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#endif

namespace veilcast {

namespace {

using test::ScopedEnv;
using test::TempDir;

// The bytes count up from the seed and wrap at 256, so different seeds give different arrays and a
// shifted or swapped field shows up in a comparison.
template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t seed) {
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(seed + i);
    return out;
}

// The id starts at the seed and the key at seed + 100, so entry(1, ...) has id bytes 1 to 16 and
// key bytes 101 to 132. Two entries with the same seed share id and key and differ only in name.
PairedHeadset entry(std::uint8_t seed, std::string name, std::uint64_t paired_at = 1700000000) {
    return PairedHeadset{std::move(name), filled<16>(seed), filled<32>(seed + 100), paired_at};
}

// The file's plaintext layout, spelled out here on its own so that the tests pin the format.
Bytes image(const HostId& host, const std::vector<PairedHeadset>& entries) {
    // The header takes 23 bytes: four magic letters, one version byte, the 16-byte host id and a
    // two-byte count. The offsets used in the corruption cases further down rest on this.
    Bytes out = {'V', 'C', 'T', 'D', 1};
    out.insert(out.end(), host.begin(), host.end());
    // The count goes low byte first: 65 entries give 0x41, 0x00.
    out.push_back(static_cast<std::uint8_t>(entries.size()));
    out.push_back(static_cast<std::uint8_t>(entries.size() >> 8));
    for (const PairedHeadset& e : entries) {
        out.insert(out.end(), e.id.begin(), e.id.end());
        out.insert(out.end(), e.key.begin(), e.key.end());
        // Eight bytes, lowest first, whatever the byte order of the machine. The default
        // 1700000000 is 0x6553F100 and becomes 00 F1 53 65 00 00 00 00.
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(e.paired_at >> (8 * i)));
        // One length byte, so names passed to image must not exceed 255 characters. An entry takes
        // 57 bytes plus its name.
        out.push_back(static_cast<std::uint8_t>(e.name.size()));
        out.insert(out.end(), e.name.begin(), e.name.end());
    }
    return out;
}

using Fields = std::tuple<std::string, HeadsetId, PairingKey, std::uint64_t>;

// Turns headsets into tuples, which compare member by member, so one EXPECT_EQ covers the order
// and all four values of each entry.
std::vector<Fields> fields(const std::vector<PairedHeadset>& headsets) {
    std::vector<Fields> out;
    for (const PairedHeadset& h : headsets) out.emplace_back(h.name, h.id, h.key, h.paired_at);
    return out;
}

const HostId kHost = filled<16>(0xA0);

// A data directory two levels below a fresh temporary folder, so load has parents to create.
class Devices : public ::testing::Test {
protected:
    // Declaration order matters here: dir is built from temp, and env and both file paths from
    // dir. Destruction runs backwards, so env goes before the folder it names.
    TempDir temp;
    const std::string dir = path_join(path_join(temp.path(), "profile"), "veilcast");
    ScopedEnv env{"VEILCAST_DATA_DIR", dir};
    const std::string dat = path_join(dir, "devices.dat");
    const std::string tmp = path_join(dir, "devices.tmp");

    // Uses EXPECT because ASSERT macros can only be used in functions returning void. On failure
    // the test is marked failed and gets empty bytes to carry on with. The streamed error text is
    // evaluated only when the check fails, so error() is not called on a success.
    Bytes disk() const {
        auto contents = read_file(dat);
        EXPECT_TRUE(contents) << contents.error().message;
        return contents ? *contents : Bytes{};
    }
    Bytes plain_on_disk() const {
        auto plain = unprotect_for_user(disk());
        EXPECT_TRUE(plain) << plain.error().message;
        return plain ? *plain : Bytes{};
    }
    // Crafted contents, protected first so that only their layout can be wrong.
    void write_plain(ByteView plain) const {
        // The folder must exist before the file can be written, since a test may call this before
        // any load has created it.
        ASSERT_TRUE(create_directories(dir, Privacy::OwnerOnly));
        auto blob = protect_for_user(plain);
        ASSERT_TRUE(blob) << blob.error().message;
        ASSERT_TRUE(write_file(dat, *blob, Privacy::OwnerOnly));
    }
    // Goes through load every time, so a second call shows what is really on disk and not what an
    // earlier store holds in memory. The environment is read at that moment, so a ScopedEnv in the
    // test body redirects it.
    HeadsetStore loaded() const {
        auto store = load();
        EXPECT_TRUE(store) << store.error().message;
        return store ? std::move(*store) : HeadsetStore{};
    }
};

TEST_F(Devices, FreshDirectoryGetsAnEmptyFileWhoseHostIdLasts) {
    ASSERT_FALSE(file_exists(dir));
    const HeadsetStore first = loaded();
    EXPECT_TRUE(first.headsets.empty());
    EXPECT_EQ(first.path, dat);
    // With no entries the image is the bare 23-byte header with a count of zero, which shows that
    // load itself wrote the file.
    EXPECT_EQ(plain_on_disk(), image(first.host_id, {}));

    const HeadsetStore again = loaded();
    EXPECT_EQ(again.host_id, first.host_id);
    EXPECT_TRUE(again.headsets.empty());

    // Another installation draws another HostId.
    TempDir other;
    ScopedEnv other_env("VEILCAST_DATA_DIR", other.path());
    EXPECT_NE(loaded().host_id, first.host_id);
}

TEST_F(Devices, AddSavesInOrderAndLookupFindsById) {
    HeadsetStore store = loaded();
    // Times are whole seconds, so the clock is read on both sides of the two calls and the bounds
    // are inclusive: all of it usually falls within one second.
    const auto before = unix_seconds(std::chrono::system_clock::now());
    const auto a = add(store, "Quest A", filled<32>(1));
    const auto b = add(store, "Quest B", filled<32>(2));
    const auto after = unix_seconds(std::chrono::system_clock::now());
    ASSERT_TRUE(a) << a.error().message;
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_NE(*a, *b);
    EXPECT_FALSE(file_exists(tmp));

    const PairedHeadset* found = find_headset(store, *b);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->name, "Quest B");
    EXPECT_EQ(found->key, filled<32>(2));
    EXPECT_GE(found->paired_at, before);
    EXPECT_LE(found->paired_at, after);
    EXPECT_EQ(find_headset(store, filled<16>(0x55)), nullptr);

    // Exactly the layout, byte for byte, and the same list after a reload.
    EXPECT_EQ(plain_on_disk(), image(store.host_id, store.headsets));
#ifdef _WIN32
    // On disk only the DPAPI blob: the key never appears in the clear.
    const Bytes blob = disk();
    const PairingKey key = filled<32>(2);
    EXPECT_EQ(std::search(blob.begin(), blob.end(), key.begin(), key.end()), blob.end());
#endif
    const HeadsetStore reloaded = loaded();
    EXPECT_EQ(reloaded.host_id, store.host_id);
    EXPECT_EQ(fields(reloaded.headsets), fields(store.headsets));
    // The tuple comparison only shows that memory and disk agree; this pins that the first headset
    // added comes first.
    EXPECT_EQ(reloaded.headsets[0].name, "Quest A");
}

TEST_F(Devices, RemoveDropsEveryMatchKeepsOrderAndFirstMatchWinsLookup) {
    // Ids may repeat in a file, and load keeps the duplicates. Id 1 stands at positions 0 and 2,
    // so lookup must give A, and removal must take A and C and leave B, D in that order.
    const std::vector<PairedHeadset> stored = {entry(1, "A"), entry(2, "B"), entry(1, "C"), entry(3, "D")};
    write_plain(image(kHost, stored));
    HeadsetStore store = loaded();
    ASSERT_EQ(store.headsets.size(), 4u);
    EXPECT_EQ(find_headset(store, filled<16>(1))->name, "A");

    ASSERT_TRUE(remove(store, filled<16>(1)));
    const std::vector<PairedHeadset> left = {stored[1], stored[3]};
    EXPECT_EQ(fields(store.headsets), fields(left));
    EXPECT_EQ(plain_on_disk(), image(kHost, left));
    EXPECT_EQ(find_headset(store, filled<16>(1)), nullptr);
}

TEST_F(Devices, RemovingAnUnknownIdStillRewritesTheFile) {
    // A 40-character stored name comes back as 32: only a rewrite puts the short form on disk.
    const std::string forty = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
    write_plain(image(kHost, {entry(1, forty)}));
    HeadsetStore store = loaded();
    // An id that matches nothing still counts as success.
    ASSERT_TRUE(remove(store, filled<16>(9)));
    // The first 32 of the 40 characters are the alphabet followed by 012345.
    EXPECT_EQ(plain_on_disk(), image(kHost, {entry(1, forty.substr(0, 32))}));
    EXPECT_FALSE(file_exists(tmp));
}

TEST_F(Devices, SixtyFourHeadsetsFitTheSixtyFifthIsRefused) {
    HeadsetStore store = loaded();
    for (std::size_t i = 0; i < kMaxPairedHeadsets; ++i) {
        ASSERT_TRUE(add(store, "Q" + std::to_string(i), filled<32>(static_cast<std::uint8_t>(i))));
    }
    // Taken when the store is full, to show that the refused add below touches neither the list in
    // memory nor the file.
    const Bytes full = disk();
    const auto refused = add(store, "one too many", filled<32>(7));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "too many paired headsets");
    EXPECT_EQ(store.headsets.size(), kMaxPairedHeadsets);
    EXPECT_EQ(disk(), full);
    EXPECT_EQ(loaded().headsets.size(), kMaxPairedHeadsets);
}

TEST_F(Devices, ContentsThatBreakTheLayoutAreCorruptedAndLeftAlone) {
    const std::vector<PairedHeadset> two = {entry(1, "Quest"), entry(2, "Other")};
    const Bytes valid = image(kHost, two);
    std::vector<PairedHeadset> many;
    // One more than the limit. The entries are well formed, so only their number can make load
    // refuse them; dropping the last one later makes the same list load.
    for (int i = 0; i < 65; ++i) many.push_back(entry(static_cast<std::uint8_t>(i), "Q"));

    // Works on a copy, so each case differs from the valid image in a single byte.
    auto changed = [&](std::size_t at, std::uint8_t value) {
        Bytes out = valid;
        out[at] = value;
        return out;
    };
    auto cut = [&](std::size_t size) { return Bytes(valid.begin(), valid.begin() + size); };
    Bytes spare = valid;
    spare.push_back(0);

    // The valid image is 23 + 62 + 62 = 147 bytes. Offset 3 is the last magic letter, 4 the
    // version and 21 the low byte of the count. The last entry starts at 85 with its key at 101,
    // so cutting 30 bytes ends the data at 117, halfway through the key. Offset 141 holds the last
    // name's length, where 6 asks for one byte more than the five that follow. A cut to 22 loses
    // half the count.
    const struct {
        const char* what;
        Bytes plain;
    } cases[] = {
        {"65 entries", image(kHost, many)},
        {"wrong magic", changed(3, 'X')},
        {"version 2", changed(4, 2)},
        {"count above the entries", changed(21, 3)},
        {"truncated last entry (name)", cut(valid.size() - 1)},
        {"truncated last entry (key)", cut(valid.size() - 30)},
        {"name length past the end", changed(valid.size() - 6, 6)},
        {"one spare byte", spare},
        {"shorter than 23 bytes", cut(22)},
        {"empty", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_plain(c.plain);
        // Read back after writing, so the later comparison shows that load did not put a fresh
        // store in place of the damaged one, which would lose the host id and the pairings.
        const Bytes blob = disk();
        const auto store = load();
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error().message, dat + " is corrupted");
        EXPECT_EQ(disk(), blob);
        EXPECT_FALSE(file_exists(tmp));
    }

    // The same contents without the fault load, up to the 64-entry limit.
    write_plain(valid);
    EXPECT_EQ(fields(loaded().headsets), fields(two));
    many.pop_back();
    write_plain(image(kHost, many));
    EXPECT_EQ(loaded().headsets.size(), 64u);
}

TEST_F(Devices, StoredNamesAreCleanedOnLoad) {
    // Both names are valid in the layout, with length bytes 40 and 0. Load shortens the first and
    // gives the second a default name instead of refusing the file.
    write_plain(image(kHost, {entry(1, std::string(40, 'n')), entry(2, "")}));
    const HeadsetStore store = loaded();
    ASSERT_EQ(store.headsets.size(), 2u);
    EXPECT_EQ(store.headsets[0].name, std::string(32, 'n'));
    EXPECT_EQ(store.headsets[1].name, "Casque");
}

TEST_F(Devices, NameLengthIsCappedAtOneByteWhenSaving) {
    // Without the cap the length byte would wrap and the file would no longer parse.
    HeadsetStore store = loaded();
    // Cast to one byte, 300 would become 44 and the parser would take the rest of the name for the
    // next data. Two limits apply in turn: 255 characters reach the disk, and 32 come back from
    // load.
    ASSERT_TRUE(add(store, std::string(300, 'x'), filled<32>(1)));
    PairedHeadset expected = store.headsets[0];
    expected.name.resize(255);
    EXPECT_EQ(plain_on_disk(), image(store.host_id, {expected}));
    EXPECT_EQ(loaded().headsets.at(0).name, std::string(32, 'x'));
}

TEST_F(Devices, SaveStoppedAtAnyStepLeavesTheOldOrTheNewContents) {
    HeadsetStore old_store = loaded();
    ASSERT_TRUE(add(old_store, "Old", filled<32>(1)));
    // A copy, so both stores carry the same host id and differ only in the extra entry. That lets
    // the file's contents tell which of the two was saved.
    HeadsetStore new_store = old_store;
    new_store.headsets.push_back(entry(9, "New"));

    const SaveStep steps[] = {SaveStep::Serialised, SaveStep::Protected, SaveStep::TempWritten, SaveStep::Renamed};
    for (const SaveStep stop : steps) {
        SCOPED_TRACE(static_cast<int>(stop));
        std::vector<SaveStep> seen;
        // The callback runs after each step, and returning false ends the save there. The number
        // of calls is therefore the step's position plus one: stopping at TempWritten gives three.
        const Status stopped = save(new_store, [&](SaveStep step) {
            seen.push_back(step);
            return step != stop;
        });
        // Stopping counts as failure even after Renamed, when the new contents are already in
        // place. A failed save thus does not prove that the file is unchanged.
        EXPECT_FALSE(stopped);
        EXPECT_EQ(seen.size(), static_cast<std::size_t>(stop) + 1);
        for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], steps[i]);

        const HeadsetStore after = loaded();
        const HeadsetStore& expected = stop == SaveStep::Renamed ? new_store : old_store;
        EXPECT_EQ(fields(after.headsets), fields(expected.headsets));
        EXPECT_EQ(after.host_id, old_store.host_id);

        // The next save goes through, stale temporary file or not, and leaves none behind.
        ASSERT_TRUE(save(old_store));
        EXPECT_FALSE(file_exists(tmp));
        EXPECT_EQ(fields(loaded().headsets), fields(old_store.headsets));
    }
}

TEST_F(Devices, FailedSaveLeavesTheFileAndTakesBackTheAddedEntry) {
    HeadsetStore store = loaded();
    const auto kept = add(store, "Kept", filled<32>(1));
    ASSERT_TRUE(kept);
    const Bytes before = disk();
    // A directory where the temporary file goes makes every save fail.
    ASSERT_TRUE(create_directories(tmp, Privacy::OwnerOnly));

    // A failed add must leave no entry in memory, or the caller would hold a headset that
    // disappears at the next start.
    const auto added = add(store, "Lost", filled<32>(2));
    ASSERT_FALSE(added);
    EXPECT_FALSE(added.error().message.empty());
    EXPECT_EQ(store.headsets.size(), 1u);
    EXPECT_EQ(disk(), before);

    // Remove differs from add on failure: the entry stays out of memory although the file still
    // lists it. That is why the reload at the end finds one headset again.
    EXPECT_FALSE(remove(store, *kept));
    EXPECT_EQ(find_headset(store, *kept), nullptr);  // refused from now on all the same
    EXPECT_EQ(disk(), before);
    EXPECT_EQ(loaded().headsets.size(), 1u);
}

TEST_F(Devices, ReadErrorsAreReportedAndNothingIsReplaced) {
    // A devices.dat that cannot be read as a file is reported with its path and left in place.
    ASSERT_TRUE(create_directories(dat, Privacy::OwnerOnly));
    const auto unreadable = load();
    ASSERT_FALSE(unreadable);
    // Searching backwards from position 0 can only match at the start, so this checks the prefix
    // and leaves the system's own error text open.
    EXPECT_EQ(unreadable.error().message.rfind(dat + ": ", 0), 0u) << unreadable.error().message;
    EXPECT_FALSE(file_exists(tmp));
    EXPECT_FALSE(file_size(dat));  // still the directory

    // A data directory that cannot be created.
    TempDir other;
    // A regular file used as a parent folder makes directory creation fail for every user, root
    // included, where a permission bit would not stop root.
    const std::string blocker = other.file("plain-file");
    test::write_text(blocker, "x");
    ScopedEnv blocked("VEILCAST_DATA_DIR", path_join(blocker, "veilcast"));
    const auto no_dir = load();
    ASSERT_FALSE(no_dir);
    EXPECT_NE(no_dir.error().message.find(blocker), std::string::npos) << no_dir.error().message;
}

TEST_F(Devices, GarbageFileIsRefusedWithThePath) {
    ASSERT_TRUE(create_directories(dir, Privacy::OwnerOnly));
    // Equal bytes cannot match the magic, whose four letters differ, so where nothing unprotects
    // the data the parser stops at the header.
    const Bytes garbage(200, 0x5A);
    ASSERT_TRUE(write_file(dat, garbage, Privacy::OwnerOnly));
    const auto store = load();
    ASSERT_FALSE(store);
#ifdef _WIN32
    EXPECT_EQ(store.error().message, dat + ": CryptUnprotectData failed");
#else
    // Without DPAPI the bytes reach the parser unchanged.
    EXPECT_EQ(store.error().message, dat + " is corrupted");
#endif
    EXPECT_EQ(disk(), garbage);
}

#ifndef _WIN32
// Follows links and keeps only the nine permission bits; the setuid bit is masked out, so the link
// test reads the mode itself. If stat fails, the zeroed struct makes the result 0.
unsigned mode_of(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

TEST_F(Devices, FileIsOwnerOnlyInAnOwnerOnlyDirectory) {
    HeadsetStore store = loaded();
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(path_join(temp.path(), "profile")), 0700u);
    EXPECT_EQ(mode_of(dat), 0600u);

    // A stale temporary file readable by others does not pass its access on.
    ASSERT_TRUE(write_file(tmp, as_bytes("stale"), Privacy::Default));
    // Set explicitly because the umask may have narrowed the mode when the file was created.
    ASSERT_EQ(::chmod(tmp.c_str(), 0644), 0);
    ASSERT_TRUE(add(store, "Quest", filled<32>(1)));
    EXPECT_EQ(mode_of(dat), 0600u);
    EXPECT_FALSE(file_exists(tmp));

    // Nor does a link planted as the temporary receive the keys.
    const std::string planted = temp.file("planted");
    test::write_text(planted, "");
    // If save opened the temporary name and followed the link, the store's bytes would end up in
    // the planted file. It must still be empty after the add.
    ASSERT_EQ(::symlink(planted.c_str(), tmp.c_str()), 0);
    ASSERT_TRUE(add(store, "Quest 2", filled<32>(2)));
    EXPECT_EQ(test::read_text(planted), "");
    EXPECT_EQ(loaded().headsets.size(), 2u);
}

// Returns each log line without its first 20 characters, so tests compare only the text after
// them. A log that does not exist yet gives an empty list, which lets a test count lines before
// anything was logged.
std::vector<std::string> log_lines(const std::string& dir) {
    std::vector<std::string> out;
    if (!file_exists(path_join(dir, "veilcast.log"))) return out;
    const std::string text = test::read_text(path_join(dir, "veilcast.log"));
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (text.size() > start + 20) out.push_back(text.substr(start + 20, end - start - 20));
        start = end + 1;
    }
    return out;
}

TEST_F(Devices, WideModesAreTightenedAtLoadWithOneLogLine) {
    HeadsetStore store = loaded();
    ASSERT_TRUE(add(store, "Quest", filled<32>(1)));
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(dat.c_str(), 0644), 0);
    // Counted after the modes are widened and just before the load, so whatever was logged earlier
    // does not matter and exactly one new line is expected for both paths together.
    const std::size_t before = log_lines(dir).size();

    EXPECT_EQ(loaded().headsets.size(), 1u);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dat), 0600u);
    const auto lines = log_lines(dir);
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), "made owner-only: " + dir + " (was 0755), " + dat + " (was 0644)");

    // Once narrow, nothing more is said.
    loaded();
    EXPECT_EQ(log_lines(dir).size(), before + 1);
}

TEST_F(Devices, AWideModeThatCannotBeTightenedRefusesTheStore) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to leave a root-owned folder to another user";
    HeadsetStore store = loaded();
    // Other users need the execute bit on both folders to get through to the store, and 0755 is
    // also the mode that load must try to narrow.
    for (const std::string& path : {path_join(temp.path(), "profile"), dir}) {
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    }
    // The user id is changed in a child process, because a process that gives up root this way
    // cannot take it back and the remaining tests would run without it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // As another user the child cannot chmod a folder owned by root, so the tightening fails
        // and load has to give an error.
        if (::setuid(65534) != 0) ::_exit(3);
        const auto refused = load();
        if (refused) ::_exit(4);
        const std::string expected = dir + ": cannot tighten its permissions from 0755 to 0700: ";
        ::_exit(refused.error().message.rfind(expected, 0) == 0 ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: setuid failed, 4: loaded, 5: another message";
}

TEST_F(Devices, AFifoInPlaceOfTheFileIsRefusedAtOnce) {
    ASSERT_TRUE(create_directories(dir, Privacy::OwnerOnly));
    ASSERT_EQ(::mkfifo(dat.c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer appears. Running load on its own
    // thread lets the test notice that after five seconds instead of hanging.
    auto store = std::async(std::launch::async, [] { return load(); });
    if (store.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "load waits on the FIFO";
        // Opening the write end releases a blocked reader, so get() below can return. With
        // O_NONBLOCK this open fails at once if nobody is reading, instead of waiting in turn.
        const int writer = ::open(dat.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
    }
    const auto result = store.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, dat + ": not a regular file");
}
#endif

#ifndef _WIN32
// Links planted in the data directory: the start refuses them with the path, and what they
// point to keeps its contents and its mode (a 4755 file lost its setuid bit when followed).
TEST_F(Devices, LinksInTheDataDirectoryAreRefusedAndTheirTargetsLeftAlone) {
    // Creates the data directory, so that links can be planted in it.
    loaded();
    const std::string theirs = temp.file("theirs");
    test::write_text(theirs, "not a store");
    ASSERT_EQ(::chmod(theirs.c_str(), 04755), 0);
    for (const char* name : {"devices.dat", "settings.txt", "veilcast.log", "veilcast.old.log"}) {
        SCOPED_TRACE(name);
        const std::string planted = path_join(dir, name);
        (void)::unlink(planted.c_str());
        // Symlink fails if the name exists, hence the unlink before it, whose result is ignored
        // because the file may not be there. Each round removes its link again, so only one is in
        // place at a time.
        ASSERT_EQ(::symlink(theirs.c_str(), planted.c_str()), 0);
        const auto refused = load();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, planted + ": a symbolic link, refused");
        EXPECT_EQ(test::read_text(theirs), "not a store");
        struct stat info {};
        ASSERT_EQ(::stat(theirs.c_str(), &info), 0);
        // The wider mask includes the setuid bit, which mode_of would drop.
        EXPECT_EQ(info.st_mode & 07777, 04755u);
        ASSERT_EQ(::unlink(planted.c_str()), 0);
    }

    // The data directory itself a link to a shared folder: refused, the folder not narrowed.
    const std::string shared = temp.file("shared");
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    // The umask limits the mode given to mkdir but not the one given to chmod, so 0777 needs this
    // second call.
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    ScopedEnv linked("VEILCAST_DATA_DIR", temp.file("linked"));
    ASSERT_EQ(::symlink(shared.c_str(), temp.file("linked").c_str()), 0);
    const auto refused = load();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, temp.file("linked") + ": a symbolic link, refused");
    EXPECT_EQ(mode_of(shared), 0777u);
    EXPECT_FALSE(file_exists(path_join(shared, "devices.dat")));
}

// The largest store the format allows loads; a file larger than that is refused by its size,
// before it is read (a 3 GB sparse file took 15.8 s and 6.3 GB of memory before "is corrupted").
TEST_F(Devices, AFileLargerThanTheFormatAllowsIsRefusedByItsSize) {
    std::vector<PairedHeadset> full;
    for (std::size_t i = 0; i < kMaxPairedHeadsets; ++i) {
        // 255 is the longest name one length byte can describe, so the image is 23 + 64 × 312 =
        // 19991 bytes, the largest the layout can reach with 64 entries.
        full.push_back(entry(static_cast<std::uint8_t>(i), std::string(255, 'n')));
    }
    write_plain(image(kHost, full));
    EXPECT_EQ(loaded().headsets.size(), kMaxPairedHeadsets);

    {
        const int fd = ::open(dat.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        // Extends the emptied file to 3221225472 bytes without writing data. The shift is done in
        // off_t because the value does not fit a 32-bit int.
        ASSERT_EQ(::ftruncate(fd, off_t{3} << 30), 0);
        ::close(fd);
    }
    const auto refused = load();
    ASSERT_FALSE(refused);
    const std::string expected = dat + ": larger than ";
    EXPECT_EQ(refused.error().message.rfind(expected, 0), 0u) << refused.error().message;
    EXPECT_EQ(file_size(dat), std::uint64_t{3} << 30);  // left as it was
}
#endif

TEST(DevicesTime, UnixSecondsCountWholeSecondsAndNothingBeforeTheEpoch) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    const std::chrono::system_clock::time_point epoch{};
    EXPECT_EQ(unix_seconds(epoch), 0u);
    // The result is unsigned, so one second before the epoch has to be held at 0; a plain
    // conversion of -1 would give a huge time.
    EXPECT_EQ(unix_seconds(epoch - seconds(1)), 0u);
    // 200 years are 6307200000 seconds, more than 32 bits hold, hence the LL. Counted in
    // nanoseconds that is about 6.3e18, still within a signed 64-bit clock.
    EXPECT_EQ(unix_seconds(epoch - seconds(86400LL * 365 * 200)), 0u);
    // Fractions are dropped, not rounded: 1999 ms count as 1 second.
    EXPECT_EQ(unix_seconds(epoch + milliseconds(1999)), 1u);
    EXPECT_EQ(unix_seconds(epoch + seconds(1700000000)), 1700000000u);
}

}  // namespace

}  // namespace veilcast
