/*
 * Exercises the file helpers against real files in a temporary directory: writing, replacing,
 * appending, truncating, size limits and owner-only permissions. Much of it concerns what must be
 * refused: links, pipes, devices and oversized files. Those tests check both the error, which
 * starts with the path, and that the refused object or the link's target was left as it was.
 * Platform branches set up the same situations with POSIX or Windows calls, so some tests exist on
 * one side alone.
 */
#include "core/files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "support/temp_dir.hpp"

#ifdef _WIN32
#include <windows.h>

#include "platform/windows/wide.hpp"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace veilcast {

using test::read_text;
using test::TempDir;

TEST(Files, WriteReadReplaceRemove) {
    TempDir dir;
    const std::string a = dir.file("a.txt");
    const std::string b = dir.file("b.txt");
    ASSERT_TRUE(write_file(a, as_bytes("new"), Privacy::Default));
    ASSERT_TRUE(write_file(b, as_bytes("old contents"), Privacy::Default));
    EXPECT_EQ(file_size(b), 12u);
    // The first path is moved over the second: the source name disappears and the old 12 bytes are
    // gone, not merely overwritten at the front.
    ASSERT_TRUE(replace_file(a, b));
    EXPECT_FALSE(file_exists(a));
    EXPECT_EQ(read_text(b), "new");
    ASSERT_TRUE(remove_file(b));
    EXPECT_FALSE(file_exists(b));
    // The size of a missing file is an empty result, distinct from a size of 0.
    EXPECT_FALSE(file_size(b));
}

TEST(Files, ErrorsNameThePath) {
    TempDir dir;
    const std::string missing = dir.file("missing.bin");
    const auto read = read_file(missing);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message.rfind(missing + ": ", 0), 0u) << read.error().message;
    // The parent directory does not exist, and appending is expected to fail rather than create
    // it.
    EXPECT_FALSE(append_to_file(path_join(missing, "x.log"), "line\n", Privacy::Default));
}

TEST(Files, AppendAddsWholeRecords) {
    TempDir dir;
    const std::string log = dir.file("x.log");
    ASSERT_TRUE(append_to_file(log, "one\n", Privacy::Default));
    ASSERT_TRUE(append_to_file(log, "two\n", Privacy::Default));
    EXPECT_EQ(read_text(log), "one\ntwo\n");
}

TEST(Files, CreateDirectoriesMakesParentsAndAcceptsExisting) {
    TempDir dir;
    const std::string deep = path_join(path_join(dir.path(), "a"), "b");
    ASSERT_TRUE(create_directories(deep, Privacy::OwnerOnly));
    // The second call finds both levels in place and must still succeed, so callers need not check
    // first.
    ASSERT_TRUE(create_directories(deep, Privacy::OwnerOnly));
    ASSERT_TRUE(write_file(path_join(deep, "f"), as_bytes("x"), Privacy::OwnerOnly));
    // A file in the way is an error, not a success.
    EXPECT_FALSE(create_directories(path_join(deep, "f"), Privacy::OwnerOnly));
#ifndef _WIN32
    struct stat info {};
    ASSERT_EQ(::stat(deep.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also holds, leaving the nine permission bits.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(path_join(deep, "f").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif
}

// ---- Secret files: a new temporary each time, never through a link --------------------------

#ifndef _WIN32
unsigned mode_of(const std::string& path) {
    struct stat info {};
    // lstat describes the path itself, so a link is never mistaken for the file it points to.
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}
bool is_link(const std::string& path) {
    struct stat info {};
    // A path that cannot be examined, a missing one included, counts as not being a link.
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}
#endif

TEST(Files, AtomicWriteReplacesAStaleTemporaryAndNeverFollowsALink) {
    TempDir dir;
    const std::string target = dir.file("secret.bin");
    const std::string temporary = dir.file("secret.tmp");

    // A stale temporary left with wider access (Linux) or hidden and read-only (Windows, where
    // truncating it would keep its attributes and ACL, and CREATE_ALWAYS refuses it).
    test::write_text(temporary, "stale contents, longer than the new ones");
#ifdef _WIN32
    ASSERT_TRUE(SetFileAttributesW(widen(temporary).c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
#else
    // Set explicitly because the mode a file is created with depends on the umask. Reusing this
    // file would hand 0644 on to the secret.
    ASSERT_EQ(::chmod(temporary.c_str(), 0644), 0);
#endif
    // The contents go to the temporary first and then take the target's name, so the temporary
    // must be gone afterwards.
    ASSERT_TRUE(write_file_atomically(target, temporary, as_bytes("key one"), Privacy::OwnerOnly));
    EXPECT_EQ(read_text(target), "key one");
    EXPECT_FALSE(file_exists(temporary));
#ifdef _WIN32
    // Clear bits show that the temporary was made anew. The check also fails if the target is
    // missing, since the error value has all bits set.
    EXPECT_EQ(GetFileAttributesW(widen(target).c_str()) & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY), 0u);
#else
    EXPECT_EQ(mode_of(target), 0600u);

    // A link planted as the temporary: the secret goes neither into its target nor through it.
    const std::string elsewhere = dir.file("elsewhere.txt");
    test::write_text(elsewhere, "not yours");
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0644), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), temporary.c_str()), 0);
    ASSERT_TRUE(write_file_atomically(target, temporary, as_bytes("key two"), Privacy::OwnerOnly));
    EXPECT_EQ(read_text(elsewhere), "not yours");
    EXPECT_EQ(read_text(target), "key two");
    // Renaming a planted link onto the target would leave a link there, and reading through it
    // could still look right; hence this separate check.
    EXPECT_FALSE(is_link(target));
    EXPECT_EQ(mode_of(target), 0600u);

    // A dangling link too: creating through it would make a file wherever it points.
    const std::string nowhere = dir.file("created-through-link");
    ASSERT_EQ(::symlink(nowhere.c_str(), temporary.c_str()), 0);
    // Called directly, without the rename, so the temporary can be inspected: the link must have
    // been replaced by a regular file.
    ASSERT_TRUE(write_new_file(temporary, as_bytes("x"), Privacy::OwnerOnly));
    EXPECT_FALSE(file_exists(nowhere));
    EXPECT_FALSE(is_link(temporary));
#endif

    // What cannot be removed is an error with the path, and the target keeps its contents.
    ASSERT_TRUE(create_directories(dir.file("blocked.tmp"), Privacy::OwnerOnly));
    const Status blocked = write_file_atomically(target, dir.file("blocked.tmp"), as_bytes("lost"), Privacy::OwnerOnly);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message.rfind(dir.file("blocked.tmp") + ": ", 0), 0u) << blocked.error().message;
#ifndef _WIN32
    // Checked here alone because "key two" was written in the POSIX branch above; on Windows the
    // target still holds "key one".
    EXPECT_EQ(read_text(target), "key two");
#endif
}

// ---- Special files are refused at once ------------------------------------------------------

TEST(Files, SpecialFilesAreRefusedWithThePathWithoutWaiting) {
#ifdef _WIN32
    // A named pipe with a listening server: reading it as a file would block in ReadFile.
    const std::string pipe = "\\\\.\\pipe\\veilcast-files-test-" + std::to_string(GetCurrentProcessId());
    // The server end stays open and never writes, so a client that reads would wait for data.
    HANDLE server =
        CreateNamedPipeW(widen(pipe).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    const std::string specials[] = {"NUL", pipe};
#else
    TempDir dir;
    const std::string fifo = dir.file("devices.dat");
    // No process holds the write end, so a plain blocking open for reading would wait
    // indefinitely.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string specials[] = {"/dev/null", fifo};
#endif
    for (const std::string& path : specials) {
        // Runs on its own thread so that a blocked read appears as a timeout instead of hanging
        // the test here.
        auto read = std::async(std::launch::async, [&] { return read_file(path); });
        if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "reading " << path << " waits";
#ifdef _WIN32
            // Breaks the connection so that the blocked read returns; get() below would otherwise
            // wait forever.
            DisconnectNamedPipe(server);
#else
            // Lets the blocked open go on so the test can end.
            const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            // Opening and closing the write end wakes the reader and then gives it end of file.
            // Without a waiting reader the non-blocking open of a FIFO fails, hence the check on
            // the descriptor.
            if (writer >= 0) ::close(writer);
#endif
        }
        const auto result = read.get();
        ASSERT_FALSE(result) << path << " read as a file";
        EXPECT_EQ(result.error().message, path + ": not a regular file");

        // Appending gets the same treatment, since opening a FIFO for writing can block as well,
        // waiting for a reader.
        auto appended =
            std::async(std::launch::async, [&] { return append_to_file(path, "line\n", Privacy::OwnerOnly); });
        ASSERT_EQ(appended.wait_for(std::chrono::seconds(5)), std::future_status::ready) << path;
        EXPECT_FALSE(appended.get()) << path << " appended to";
    }
#ifdef _WIN32
    CloseHandle(server);
#endif
}

// ---- Owner-only access of what holds the keys ---------------------------------------------

#ifndef _WIN32
TEST(Files, RestrictToOwnerNarrowsWideModesOnly) {
    TempDir dir;
    const std::string folder = dir.file("data");
    const std::string file = path_join(folder, "devices.dat");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    // mkdir's mode is filtered by the umask, so chmod sets the exact 0775 that old_mode is
    // compared with later.
    ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
    test::write_text(file, "k");
    ASSERT_EQ(::chmod(file.c_str(), 0664), 0);

    const auto folder_changed = restrict_to_owner(folder);
    ASSERT_TRUE(folder_changed) << folder_changed.error().message;
    // Two layers: the outer result tells whether the call worked, the inner optional whether
    // anything was changed. A change carries the path and the former mode.
    ASSERT_TRUE(folder_changed->has_value());
    EXPECT_EQ((*folder_changed)->path, folder);
    EXPECT_EQ((*folder_changed)->old_mode, 0775u);
    EXPECT_EQ(mode_of(folder), 0700u);
    const auto file_changed = restrict_to_owner(file);
    ASSERT_TRUE(file_changed && file_changed->has_value());
    EXPECT_EQ((*file_changed)->old_mode, 0664u);
    EXPECT_EQ(mode_of(file), 0600u);

    // Already owner-only (or narrower), or missing: left alone.
    ASSERT_EQ(::chmod(file.c_str(), 0400), 0);
    // Three ways to have nothing to do: the folder is already 0700, the file is narrower than
    // 0600, and the last path does not exist. Each is a success with an empty optional.
    for (const std::string& path : {folder, file, dir.file("missing")}) {
        const auto again = restrict_to_owner(path);
        ASSERT_TRUE(again) << path;
        EXPECT_FALSE(again->has_value()) << path;
    }
    // 0400 must not become 0600: the call removes access and never adds the owner's write bit.
    EXPECT_EQ(mode_of(file), 0400u);
}

// A file this user cannot change (a root-owned one, seen by an unprivileged user) is an error.
TEST(Files, RestrictToOwnerRefusesAModeItCannotNarrow) {
    TempDir dir;
    const std::string file = dir.file("theirs.dat");
    test::write_text(file, "k");
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    // Lets the unprivileged child search the directory, so that what it fails at is changing the
    // mode, not reaching the file.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    if (::geteuid() != 0) {
        // Unprivileged already: a system file owned by root plays the other user's file.
        const auto refused = restrict_to_owner("/etc/passwd");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message.rfind("/etc/passwd: cannot tighten its permissions", 0), 0u)
            << refused.error().message;
        return;
    }
    // Giving up root cannot be undone in this process, so a child does it and reports through its
    // exit code.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // _exit ends the child without running destructors or exit handlers, so it does not clean
        // up the directory that the parent still uses.
        if (::setuid(65534) != 0) ::_exit(3);
        const auto refused = restrict_to_owner(file);
        if (refused) ::_exit(4);
        const std::string expected = file + ": cannot tighten its permissions from 0644 to 0600: ";
        ::_exit(refused.error().message.rfind(expected, 0) == 0 ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this has to hold before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: setuid failed, 4: accepted, 5: another message";
    EXPECT_EQ(mode_of(file), 0644u);
}
#endif

#ifdef _WIN32
// A file of `size` bytes of which none is written (SetEndOfFile on a new file).
void make_large_file(const std::string& path, std::int64_t size) {
    const HANDLE file =
        CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // ASSERT_NE returns from this helper alone; the calling test carries on, with the failure
    // recorded.
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    LARGE_INTEGER end{};
    end.QuadPart = size;
    // Moving the pointer past the end does not change the size; SetEndOfFile then makes the
    // current position the end.
    EXPECT_TRUE(SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file));
    CloseHandle(file);
}

TEST(Files, ReadsAboveTheirBoundAreRefusedByTheSizeAtOnce) {
    TempDir dir;
    const std::string large = dir.file("devices.dat");
    // 3 << 30 is 3221225472, beyond a 32-bit int, so the shift is done in 64 bits.
    make_large_file(large, std::int64_t{3} << 30);
    const auto read = read_file(large, 24087);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, large + ": larger than 24087 bytes");
    const std::string exact = dir.file("exact");
    test::write_text(exact, std::string(100, 'x'));
    // The bound is inclusive: 100 bytes pass a limit of 100 and fail a limit of 99.
    EXPECT_EQ(read_file(exact, 100).value().size(), 100u);
    EXPECT_FALSE(read_file(exact, 99));
    ASSERT_TRUE(truncate_file(exact));
    EXPECT_EQ(file_size(exact), 0u);
}

// Links and junctions (reparse points) are refused by every operation of the data directory.
TEST(Files, ReparsePointsAreRefusedAndTheirTargetsLeftAlone) {
    TempDir dir;
    const std::string target = dir.file("theirs.txt");
    test::write_text(target, "theirs");
    const std::string link = dir.file("veilcast.log");
    // Creating links can require a privilege on Windows, so failure skips the test instead of
    // failing it.
    if (!CreateSymbolicLinkW(widen(link).c_str(), widen(target).c_str(), 0)) {
        GTEST_SKIP() << "no symbolic links here (CreateSymbolicLinkW error " << GetLastError() << ")";
    }
    const DWORD attributes = GetFileAttributesW(widen(link).c_str());
    // The invalid value has all bits set and would pass the reparse test, so it is ruled out
    // first.
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        GTEST_SKIP() << "the link made is not shown as a reparse point (Wine 8 makes a Unix link it follows)";
    }
    ASSERT_TRUE(is_symbolic_link(link));
    const std::string refused = link + ": a symbolic link, refused";
    ASSERT_FALSE(read_file(link));
    EXPECT_EQ(read_file(link).error().message, refused);
    EXPECT_FALSE(append_to_file(link, "line\n", Privacy::OwnerOnly));
    EXPECT_FALSE(restrict_to_owner(link));
    EXPECT_EQ(read_text(target), "theirs");
}
#endif

// ---- Links are refused, never followed ----------------------------------------------------

#ifndef _WIN32
TEST(Files, EveryOperationRefusesAFinalSymbolicLinkAndLeavesItsTarget) {
    TempDir dir;
    const std::string target = dir.file("theirs.txt");
    test::write_text(target, "theirs");
    // The set-user-ID bit is included because changing the mode or writing to the file could clear
    // it; the check below therefore masks with 07777 instead of 0777.
    ASSERT_EQ(::chmod(target.c_str(), 04755), 0);
    const std::string link = dir.file("veilcast.log");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const std::string refused = link + ": a symbolic link, refused";

    const auto read = read_file(link);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, refused);
    const Status appended = append_to_file(link, "line\n", Privacy::OwnerOnly);
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().message, refused);
    EXPECT_FALSE(truncate_file(link));
    const auto tightened = restrict_to_owner(link);
    ASSERT_FALSE(tightened);
    EXPECT_EQ(tightened.error().message, refused);
    // Covers the append and the truncation together: either one going through the link would have
    // altered this text.
    EXPECT_EQ(read_text(target), "theirs");
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 04755u) << "the target's mode was changed through the link";
    EXPECT_TRUE(is_symbolic_link(link));
    EXPECT_FALSE(is_symbolic_link(target));
    // No size is reported for a link, not even that of its target.
    EXPECT_FALSE(file_size(link));

    // A dangling link: appending would create its target, wherever it points.
    const std::string nowhere = dir.file("created-through-link");
    const std::string dangling = dir.file("dangling.lock");
    ASSERT_EQ(::symlink(nowhere.c_str(), dangling.c_str()), 0);
    // Existence is judged on the link itself, so a dangling link counts as present although its
    // target does not.
    EXPECT_TRUE(file_exists(dangling));
    EXPECT_FALSE(append_to_file(dangling, "x", Privacy::OwnerOnly));
    EXPECT_FALSE(file_exists(nowhere));

    // A linked directory is neither narrowed nor accepted as the directory to create.
    const std::string shared = dir.file("shared");
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    // Wide open on purpose: narrowing through the link would turn 0777 into 0700 and show up in
    // the last check.
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    const std::string linked_dir = dir.file("data");
    ASSERT_EQ(::symlink(shared.c_str(), linked_dir.c_str()), 0);
    const auto dir_tightened = restrict_to_owner(linked_dir);
    ASSERT_FALSE(dir_tightened);
    EXPECT_EQ(dir_tightened.error().message, linked_dir + ": a symbolic link, refused");
    // Existing directories are normally accepted, as an earlier test shows; one reached through a
    // link is not.
    const Status created = create_directories(linked_dir, Privacy::OwnerOnly);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message, linked_dir + ": a symbolic link, refused");
    EXPECT_EQ(mode_of(shared), 0777u);
}

TEST(Files, ReadsAboveTheirBoundAreRefusedByTheSizeAtOnce) {
    TempDir dir;
    const std::string sparse = dir.file("devices.dat");
    {
        const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        // ftruncate extends the file without writing data, so the test needs almost no disk space.
        // The off_t operand keeps the shift out of int, where 3 << 30 would not fit.
        ASSERT_EQ(::ftruncate(fd, off_t{3} << 30), 0);  // 3 GiB, no block written
        ::close(fd);
    }
    // Refused before a byte is read (reading it whole took 15 s and 6 GB).
    const auto read = read_file(sparse, 24087);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, sparse + ": larger than 24087 bytes");

    const std::string exact = dir.file("exact");
    test::write_text(exact, std::string(100, 'x'));
    EXPECT_EQ(read_file(exact, 100).value().size(), 100u);
    ASSERT_FALSE(read_file(exact, 99));
    // The message quotes the limit that the caller passed, not the size of the file.
    EXPECT_EQ(read_file(exact, 99).error().message, exact + ": larger than 99 bytes");
}

TEST(Files, TruncateEmptiesARegularFileInPlace) {
    TempDir dir;
    const std::string file = dir.file("x.log");
    test::write_text(file, "old lines\n");
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    ASSERT_TRUE(truncate_file(file));
    EXPECT_EQ(file_size(file), 0u);
    // The mode is unchanged, so emptying a file does not widen access to it.
    EXPECT_EQ(mode_of(file), 0600u);
    // Truncating a missing file is an error and must not create it, which the next check confirms.
    EXPECT_FALSE(truncate_file(dir.file("missing")));
    EXPECT_FALSE(file_exists(dir.file("missing")));
}
#endif

}  // namespace veilcast
