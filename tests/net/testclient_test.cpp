/*
 * Tests the streaming test client against hosts played inside the same process: its pairing file,
 * the pairing exchange, a stream over loopback UDP, and the timing and frame rules on times the
 * test passes in. In the socket tests a FakeHost thread receives each datagram and hands it to a
 * scripted host, PairingHost or StreamHost, which answers from that same thread while the client
 * runs on the test's thread. The scripted hosts record what they saw in plain members, so a test
 * calls stop(), which joins the thread, before reading them. The later tests use no sockets: they
 * feed sealed datagrams or raw fragments to ClientStream and FrameAssembler directly.
 */
#include "net/testclient.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/format.hpp"
#include "net/crypto.hpp"
#include "net/protocol.hpp"
#include "support/crypto_capabilities.hpp"
#include "support/temp_dir.hpp"

#ifdef _WIN32
#include <windows.h>

#include "platform/windows/wide.hpp"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace veilcast {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// Unwraps a result in test setup, where a failure means the test cannot go on. The thrown message
// reaches the test's report when this runs on the test's own thread.
template <class T, class E>
T take(Result<T, E> result) {
    if (!result) throw std::runtime_error(result.error().message);
    return std::move(result).value();
}

// Gives a recognisable, repeatable pattern in which neighbouring bytes differ, so swapped or
// shifted fields show up in a comparison. The cast wraps at 256: with seed 0x80, index 18 gives
// 128 + 126 = 254 and index 19 gives 261, stored as 5.
template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t seed) {
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(seed + 7 * i);
    return out;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// VIDEO plaintext: frame number, fragment index, fragment count, flags, payload.
Bytes video(std::uint32_t number, std::uint16_t index, std::uint16_t count, bool key, std::string_view payload) {
    Bytes out(kVideoHeaderSize);
    // The fields sit at offsets 0, 4, 6 and 8, little-endian, which makes a 9-byte header. The
    // payload is appended after it and may be empty.
    store_u32le(out.data(), number);
    store_u16le(out.data() + 4, index);
    store_u16le(out.data() + 6, count);
    out[8] = key ? 1 : 0;
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Writes a full STATUS and then cuts it to the wanted length, so tests can probe the shortest
// length the client accepts. A length above kStatusSize would pad with zeros.
Bytes status_plaintext(const StatusMessage& status, std::size_t length) {
    Bytes out(kStatusSize);
    EXPECT_EQ(write_status(status, out), kStatusSize);
    out.resize(length);
    return out;
}

// Collects what the client prints. The printer holds a pointer to this object, so the Lines must
// stay in place for as long as the client may still print.
struct Lines {
    std::vector<std::string> all;
    LinePrinter printer() {
        return [this](std::string_view line) { all.emplace_back(line); };
    }
    bool contains(const std::string& line) const { return std::find(all.begin(), all.end(), line) != all.end(); }
    std::size_t starting_with(const std::string& prefix) const {
        // compare() clamps to the line's own length, so a line shorter than the prefix counts as a
        // mismatch and does not throw.
        return static_cast<std::size_t>(std::count_if(
            all.begin(), all.end(), [&](const std::string& l) { return l.compare(0, prefix.size(), prefix) == 0; }));
    }
};

IpAddress loopback(bool v6) {
    if (!v6) return IpAddress::v4(127, 0, 0, 1);
    IpAddress address;
    address.family = IpAddress::Family::V6;
    // With the other 15 bytes zero this is ::1.
    address.bytes[15] = 1;
    return address;
}

// The port is left at its default, and FakeHost asks the socket for its real address afterwards,
// so no test depends on a fixed port for its host.
UdpSocket bind_loopback(bool v6) {
    SocketAddress local;
    local.ip = loopback(v6);
    UdpSocket socket = take(UdpSocket::bind(local));
    // A short timeout makes receive() return regularly even when nothing arrives. Without it the
    // host's loop would block and stop() would wait for ever.
    if (Status set = socket.set_receive_timeout_ms(10); !set) throw std::runtime_error(set.error().message);
    return socket;
}

// A host played by a thread: every datagram reaching its loopback socket goes to the handler.
// Stopping lets it read what is still queued first, so the client's last datagrams are seen.
class FakeHost {
public:
    using Handler = std::function<void(ByteView datagram, const SocketAddress& from, UdpSocket& socket)>;

    // The thread starts last, once the socket is bound and the address is known. A client may
    // therefore send at once: its datagrams wait in the socket until the loop reads them.
    explicit FakeHost(Handler handler, bool v6 = false) : socket_(bind_loopback(v6)), handler_(std::move(handler)) {
        address_ = take(socket_.local_address());
        thread_ = std::thread([this] { loop(); });
    }
    ~FakeHost() { stop(); }

    // May be called more than once: after the first join the thread is no longer joinable, so the
    // destructor's call does nothing. The join also makes everything the handler wrote visible to
    // the caller.
    void stop() {
        if (!thread_.joinable()) return;
        stopping_ = true;
        thread_.join();
    }
    const SocketAddress& address() const { return address_; }
    std::string address_text() const { return to_string(address_); }

private:
    void loop() {
        std::array<std::uint8_t, kDatagramBufferSize> buffer{};
        for (;;) {
            const auto received = socket_.receive(buffer);
            if (!received) {
                // The flag is looked at just after a receive that brought nothing, never after a
                // datagram. That order is what drains the queue before the thread ends; testing it
                // at the top of the loop would drop the client's final BYE.
                if (stopping_) return;
                continue;
            }
            // The view points into the buffer that the next receive overwrites, so a handler has
            // to copy what it wants to keep.
            handler_(ByteView(buffer.data(), received->length), received->from, socket_);
        }
    }

    UdpSocket socket_;
    Handler handler_;
    SocketAddress address_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// ---- Pairing file --------------------------------------------------------------------------

const ClientPairing kPairing{filled<16>(0x10), filled<16>(0x40), filled<32>(0x80)};

// The file layout spelled out independently of the code under test: 16 bytes of host id, 16 of
// headset id and 32 of key, 64 in all, with no header or padding.
Bytes pairing_image(const ClientPairing& pairing) {
    Bytes out(pairing.host_id.begin(), pairing.host_id.end());
    out.insert(out.end(), pairing.headset_id.begin(), pairing.headset_id.end());
    out.insert(out.end(), pairing.key.begin(), pairing.key.end());
    return out;
}

#ifndef _WIN32
unsigned mode_of(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits and keeps the permissions, so the result compares directly
    // with 0600.
    return static_cast<unsigned>(info.st_mode & 0777);
}
#endif

TEST(TestClientPairingFile, IsHostIdHeadsetIdKeyReadableByTheOwnerOnly) {
    TempDir temp;
    const std::string path = temp.file("client.bin");
    // An older file with a wider mode must not pass its mode on to the key.
    test::write_text(path, "older content of another length");
#ifndef _WIN32
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
#endif
    ASSERT_TRUE(write_pairing_file(path, kPairing).ok());

    EXPECT_EQ(take(read_file(path)), pairing_image(kPairing));
    // The new contents go through a temporary beside the target, which must be gone once the write
    // succeeds.
    EXPECT_FALSE(file_exists(path + ".tmp"));
#ifndef _WIN32
    EXPECT_EQ(mode_of(path), 0600u);
#endif
    EXPECT_EQ(take(read_pairing_file(path)), kPairing);
}

// Runs the write twice over an occupied temporary name, first a plain leftover file and then a
// symbolic link. In both cases the leftover has to be replaced, not opened and filled, or the key
// would inherit its permissions or land in the link's target.
TEST(TestClientPairingFile, AStaleOrPlantedTemporaryNeverReceivesTheKey) {
    TempDir temp;
    const std::string path = temp.file("client.bin");
    const std::string temporary = path + ".tmp";
    // Left by an interrupted run: readable by others on Linux, hidden and read-only on Windows.
    test::write_text(temporary, "stale");
#ifdef _WIN32
    ASSERT_TRUE(SetFileAttributesW(widen(temporary).c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
#else
    ASSERT_EQ(::chmod(temporary.c_str(), 0644), 0);
#endif
    ASSERT_TRUE(write_pairing_file(path, kPairing).ok());
    EXPECT_EQ(take(read_pairing_file(path)), kPairing);
    EXPECT_FALSE(file_exists(temporary));
#ifndef _WIN32
    EXPECT_EQ(mode_of(path), 0600u);
#endif

    // A link planted as the temporary: its target keeps its contents, the key stays here.
    const std::string target = temp.file("someone-elses");
    // The contents are compared after the write: a writer that followed the link would have
    // replaced them with the key.
    test::write_text(target, "theirs");
#ifdef _WIN32
    // Unprivileged creation needs the developer mode (or an administrator) on Windows.
    if (!CreateSymbolicLinkW(widen(temporary).c_str(), widen(target).c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
        GTEST_SKIP() << "no symbolic link for this user (error " << GetLastError() << ")";
    }
#else
    ASSERT_EQ(::symlink(target.c_str(), temporary.c_str()), 0);
#endif
    ASSERT_TRUE(write_pairing_file(path, kPairing).ok());
    EXPECT_EQ(test::read_text(target), "theirs");
    EXPECT_EQ(take(read_pairing_file(path)), kPairing);
#ifndef _WIN32
    EXPECT_EQ(mode_of(path), 0600u);
#endif
}

TEST(TestClientPairingFile, WrongLengthOrMissingFileIsRefusedWithItsPath) {
    TempDir temp;
    // The valid size is 64, so 63 and 65 test both sides of an exact-length check, and 0 covers an
    // empty file. Growing to 65 adds one 0xEE byte after an otherwise valid image.
    for (std::size_t size : {std::size_t{0}, std::size_t{63}, std::size_t{65}}) {
        const std::string path = temp.file("size" + std::to_string(size) + ".bin");
        Bytes image = pairing_image(kPairing);
        image.resize(size, 0xEE);
        ASSERT_TRUE(write_file(path, image, Privacy::Default).ok());
        const auto read = read_pairing_file(path);
        ASSERT_FALSE(read.ok()) << size;
        EXPECT_EQ(read.error().message, path + ": bad pairing file");
    }

    // A missing file is reported differently from a damaged one: the message has the path, the
    // system's own text and a hint to pair. That middle text varies by platform, so the two ends
    // are compared and the middle need only be non-empty.
    const std::string missing = temp.file("missing.bin");
    const auto read = read_pairing_file(missing);
    ASSERT_FALSE(read.ok());
    const std::string& message = read.error().message;
    const std::string prefix = missing + ": ";
    const std::string suffix = " (pair first with --pair)";
    ASSERT_GT(message.size(), prefix.size() + suffix.size()) << message;
    EXPECT_EQ(message.substr(0, prefix.size()), prefix);
    EXPECT_EQ(message.substr(message.size() - suffix.size()), suffix);
    // The system's text sits between them, once: the path is not repeated.
    EXPECT_EQ(message.find(missing, 1), std::string::npos) << message;
}

// ---- Pairing against a scripted host --------------------------------------------------------

// The host's side of pairing with its own key pair, r, HostId and HeadsetId. Each answer can be
// edited before it leaves, to play a faulty or hostile host.
class PairingHost {
public:
    using Edit = std::function<void(Bytes&)>;
    // These run on the finished bytes, after the host has built a correct message, so each fault
    // is a single known departure from a valid exchange. The defaults change nothing.
    Edit edit_commit = [](Bytes&) {};
    Edit edit_reveal = [](Bytes&) {};
    Edit edit_done = [](Bytes&) {};
    bool refuse = false;

    const HostId host_id = filled<16>(0x21);
    const HeadsetId headset_id = filled<16>(0x61);
    const Nonce r = filled<16>(0x33);
    // Declared before the public key because members are initialised in declaration order and the
    // export reads this one.
    EcdhKeyPair key_pair = take(EcdhKeyPair::generate());
    const PublicKey ph = take(export_public_key(key_pair));

    // Filled in as the pairing goes on (read after the host thread stopped).
    std::optional<PublicKey> pc;
    // Set by the nonce step and read again by the confirm step, so the client's messages have to
    // arrive in the protocol's order.
    std::optional<Nonce> nc;
    std::optional<std::uint32_t> code;
    std::optional<PairingKey> key;
    bool confirmation_valid = false;

    // The returned function keeps a pointer to this object, which must outlive the FakeHost that
    // calls it.
    FakeHost::Handler handler() {
        return
            [this](ByteView datagram, const SocketAddress& from, UdpSocket& socket) { answer(datagram, from, socket); };
    }

private:
    // One step of the exchange per datagram, chosen by whichever parser accepts it: request gives
    // commit, nonce gives reveal, confirm gives done. Values from earlier steps are kept in the
    // members because the last step needs them for the transcript. Datagrams that no parser
    // accepts get no answer.
    void answer(ByteView datagram, const SocketAddress& from, UdpSocket& socket) {
        if (const auto request = parse_pair_request(datagram)) {
            if (refuse) {
                (void)socket.send_to(build_pair_refused(), from);
                return;
            }
            pc = request->pc;
            Bytes commit = build_pair_commit(ph, take(pairing_commitment(r, ph, *pc)), host_id, "TESTPC");
            edit_commit(commit);
            (void)socket.send_to(commit, from);
        } else if (const auto nonce = parse_pair_nonce(datagram)) {
            nc = nonce->nc;
            Bytes reveal = build_pair_reveal(PairRevealMessage{r});
            edit_reveal(reveal);
            (void)socket.send_to(reveal, from);
        } else if (const auto confirm = parse_pair_confirm(datagram)) {
            const SharedSecret z = take(ecdh_shared_secret(key_pair, confirm->pc));
            // The host computes the transcript from the values it received and sent itself, so the
            // confirmation checks out just when both sides saw the same exchange.
            const Digest t = take(pairing_transcript(*pc, ph, *nc, r, host_id));
            confirmation_valid = macs_equal(take(headset_confirmation(z, t)), confirm->m1);
            // No answer is sent for a wrong confirmation, so the client would run into its time
            // limit; the test sees the cause in confirmation_valid.
            if (!confirmation_valid) return;
            code = take(pairing_code(*pc, ph, *nc, r));
            key = take(derive_pairing_key(z, t));
            Bytes done = build_pair_done(PairDoneMessage{headset_id, take(host_completion(z, headset_id, t))});
            edit_done(done);
            (void)socket.send_to(done, from);
        }
    }
};

struct PairingRun {
    Result<ClientPairing> outcome;
    Lines lines;
};

// Plays one whole pairing and stops the host before returning, so the caller may read the script's
// recorded values without a race. The generous default limits bound a failure; a working exchange
// ends as soon as the last answer arrives.
PairingRun pair_against(PairingHost& script, const std::string& path, PairingLimits limits = {10s, 10s, 10s}) {
    FakeHost host(script.handler());
    UdpSocket socket = take(open_client_socket(host.address()));
    Lines lines;
    auto outcome = pair_and_save(socket, host.address(), path, limits, lines.printer());
    host.stop();
    return PairingRun{std::move(outcome), std::move(lines)};
}

TEST(TestClientPairing, WritesTheAgreedKeyAndPrintsTheCode) {
    // Key agreement is not available in every environment, and a run that reaches the confirm step
    // cannot do without it.
    if (auto missing = test::missing_ecdh_agreement()) GTEST_SKIP() << *missing;
    TempDir temp;
    const std::string path = temp.file("paired.bin");
    PairingHost script;
    PairingRun run = pair_against(script, path);

    ASSERT_TRUE(run.outcome.ok()) << run.outcome.error().message;
    ASSERT_TRUE(script.confirmation_valid);
    // Both must be present before they are dereferenced below, hence an assertion that ends the
    // test.
    ASSERT_TRUE(script.key && script.code);
    // The expected key is the one the host derived on its own, so this proves that both sides
    // agree, not just that the client stored something.
    const ClientPairing expected{script.host_id, script.headset_id, *script.key};
    EXPECT_EQ(*run.outcome, expected);
    EXPECT_EQ(take(read_file(path)), pairing_image(expected));
#ifndef _WIN32
    EXPECT_EQ(mode_of(path), 0600u);
#endif
    // Six digits in two groups, each padded with zeros: a code of 42317 is split into 42 and 317
    // and printed as "042 317".
    const std::string code = format("{:03} {:03}", *script.code / 1000, *script.code % 1000);
    EXPECT_EQ(run.lines.all,
              (std::vector<std::string>{"pairing: waiting for the host (open pairing on the PC)...\n",
                                        "pairing with TESTPC: code " + code + " (test client accepts automatically)\n",
                                        "paired, saved to " + path + "\n"}));
}

TEST(TestClientPairing, ForgedCompletionIsRefusedAndNothingIsWritten) {
    if (auto missing = test::missing_ecdh_agreement()) GTEST_SKIP() << *missing;
    TempDir temp;
    const std::string path = temp.file("paired.bin");
    PairingHost script;
    // One flipped bit at the end of an otherwise correct PAIR_DONE is enough to break its
    // authentication, although its length stays valid.
    script.edit_done = [](Bytes& done) { done.back() ^= 0x01; };
    PairingRun run = pair_against(script, path);

    ASSERT_FALSE(run.outcome.ok());
    EXPECT_EQ(run.outcome.error().message, "bad PAIR_DONE authentication");
    EXPECT_FALSE(file_exists(path));
}

// Every fault below is caught before the key agreement, so these run everywhere.
struct HostFault {
    const char* name;
    std::function<void(PairingHost&)> apply;
    const char* error;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in reports; otherwise it
// would dump the struct's raw bytes.
void PrintTo(const HostFault& fault, std::ostream* out) { *out << fault.name; }

class TestClientPairingFaults : public ::testing::TestWithParam<HostFault> {};

TEST_P(TestClientPairingFaults, AbortWithTheirMessageAndWriteNothing) {
    TempDir temp;
    const std::string path = temp.file("paired.bin");
    PairingHost script;
    GetParam().apply(script);
    PairingRun run = pair_against(script, path);

    ASSERT_FALSE(run.outcome.ok());
    EXPECT_EQ(run.outcome.error().message, GetParam().error);
    EXPECT_FALSE(file_exists(path));
    // The temporary is checked too: an abort must not leave a half-written pairing beside the real
    // path.
    EXPECT_FALSE(file_exists(path + ".tmp"));
    EXPECT_FALSE(run.lines.contains("paired, saved to " + path + "\n"));
}

// The size faults rest on two layouts. A commit has its host name length at offset 114 and the
// name from 115, so "TESTPC" gives 121 bytes; 114 bytes lack even the length, and one extra byte
// makes 122 while the length still says 6. A correct reveal is 18 bytes, so one more makes 19.
INSTANTIATE_TEST_SUITE_P(
    Hosts, TestClientPairingFaults,
    ::testing::Values(HostFault{"RevealDoesNotOpenTheCommitment",
                                [](PairingHost& h) { h.edit_reveal = [](Bytes& reveal) { reveal[2] ^= 0x80; }; },
                                "host broke its commitment: possible man-in-the-middle, pairing aborted"},
                      HostFault{"Refused", [](PairingHost& h) { h.refuse = true; }, "pairing refused on the PC"},
                      HostFault{"CommitOf114Bytes",
                                [](PairingHost& h) { h.edit_commit = [](Bytes& commit) { commit.resize(114); }; },
                                "bad PAIR_COMMIT"},
                      HostFault{"HostNameOf33Bytes",
                                [](PairingHost& h) {
                                    // Rebuilds the tail so that the name's length is the sole
                                    // fault: the cut removes the old length byte and name, 33 is
                                    // written as the new length, and 33 letters follow. The total
                                    // of 148 bytes agrees with the length byte, so a plain size
                                    // comparison would accept it.
                                    h.edit_commit = [](Bytes& commit) {
                                        commit.resize(114);
                                        commit.push_back(33);
                                        commit.resize(115 + 33, 'a');
                                    };
                                },
                                "bad host name"},
                      HostFault{"HostNameLengthDiffersFromSize",
                                [](PairingHost& h) { h.edit_commit = [](Bytes& commit) { commit.push_back('x'); }; },
                                "bad host name"},
                      HostFault{"RevealOf19Bytes",
                                [](PairingHost& h) { h.edit_reveal = [](Bytes& reveal) { reveal.push_back(0); }; },
                                "bad PAIR_REVEAL"}),
    [](const ::testing::TestParamInfo<HostFault>& case_info) { return std::string(case_info.param.name); });

TEST(TestClientPairing, SilentHostGivesNoAnswerForTheAwaitedType) {
    // Answers of the wrong version or type are no answer.
    FakeHost host([](ByteView datagram, const SocketAddress& from, UdpSocket& socket) {
        // The first answer is the client's own request relabelled as a commit, with its version
        // byte set to 1. The second is a well-formed reveal, which comes before the client has any
        // commit to check it against. Neither may end the wait or count as an error from the host.
        Bytes wrong_version(datagram.begin(), datagram.end());
        wrong_version[0] = kTypePairCommit;
        wrong_version[1] = 1;
        (void)socket.send_to(wrong_version, from);
        (void)socket.send_to(build_pair_reveal(PairRevealMessage{}), from);
    });
    UdpSocket socket = take(open_client_socket(host.address()));
    Lines lines;
    // Calls the exchange without the saving step, since no pairing results. Every answer is
    // ignored, so this waits out a time limit, kept to one second here.
    const auto outcome = pair_with_host(socket, host.address(), PairingLimits{1s, 1s, 1s}, lines.printer());
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message, "no answer (type 6)");
    EXPECT_EQ(lines.all, (std::vector<std::string>{"pairing: waiting for the host (open pairing on the PC)...\n"}));
}

// ---- Streaming against a scripted host -------------------------------------------------------

// What the scripted host can do once its session exists.
class HostSession {
public:
    HostSession(UdpSocket& socket, UdpSocket& other_port, SocketAddress client, SessionCipher& cipher)
        : socket_(socket), other_port_(other_port), client_(std::move(client)), cipher_(cipher) {}

    // The buffer has room for the sealing overhead and is then cut to the length that seal()
    // reports. It is separate from sending so that a test can alter a datagram, repeat it or send
    // it from another socket.
    Bytes seal(std::uint8_t type, ByteView plaintext) {
        Bytes datagram(plaintext.size() + kSealOverhead);
        const std::size_t length = take(cipher_.seal(type, plaintext, datagram));
        datagram.resize(length);
        return datagram;
    }
    void send(std::uint8_t type, ByteView plaintext) { send_raw(seal(type, plaintext)); }
    void send_raw(ByteView datagram) { (void)socket_.send_to(datagram, client_); }
    // The same IP as the host, another port.
    void send_from_other_port(ByteView datagram) { (void)other_port_.send_to(datagram, client_); }

    // A frame cut into fragments of `piece` bytes, sent in index order except `skip`.
    void send_frame(std::uint32_t number, bool key, std::string_view content, std::size_t piece,
                    std::optional<std::uint16_t> skip = std::nullopt) {
        // Rounds up, so a short last piece gets its own fragment: "delta-two-lost" has 14 bytes,
        // and in pieces of 5 that is (14 + 4) / 5 = 3 fragments, "delta", "-two-" and "lost".
        // Empty content gives a count of 0 and sends nothing.
        const auto count = static_cast<std::uint16_t>((content.size() + piece - 1) / piece);
        for (std::uint16_t i = 0; i < count; ++i) {
            // The skipped fragment still counts in the header of the others, so the client knows
            // that one is missing.
            if (skip && *skip == i) continue;
            send(kTypeVideo, video(number, i, count, key, content.substr(i * piece, piece)));
        }
    }

private:
    UdpSocket& socket_;
    UdpSocket& other_port_;
    SocketAddress client_;
    SessionCipher& cipher_;
};

// Accepts the first valid HELLO of the paired headset, answers WELCOME, runs the script, and
// from then on records the types of the client's protected datagrams.
class StreamHost {
public:
    using Script = std::function<void(HostSession&)>;

    StreamHost(const ClientPairing& pairing, Script script, bool v6 = false)
        : pairing_(pairing),
          script_(std::move(script)),
          other_port_(bind_loopback(v6)),
          host_([this](ByteView d, const SocketAddress& from, UdpSocket& s) { on_datagram(d, from, s); }, v6) {}

    // Clients connect to this port; the other socket exists to send from the same IP with a
    // different source port.
    const SocketAddress& address() const { return host_.address(); }
    std::string address_text() const { return host_.address_text(); }
    // Stops the host; what it recorded may be read afterwards.
    void stop() { host_.stop(); }

    // Written on the host's thread without a lock, so read this and the counter below after
    // stop().
    std::vector<std::uint8_t> client_types;
    int refused_client_datagrams = 0;

private:
    void on_datagram(ByteView datagram, const SocketAddress& from, UdpSocket& socket) {
        // The presence of the ciphers separates the two phases: before a session, datagrams are
        // tried as HELLO; afterwards they must open as protected ones.
        if (!ciphers_) {
            const auto hello = parse_hello(datagram);
            if (!hello || hello->headset_id != pairing_.headset_id) return;
            // The MAC proves that the client holds the pairing key. A HELLO that fails either
            // check is dropped silently and a later valid one can still be accepted.
            if (!macs_equal(take(hello_mac(pairing_.key, hello->headset_id, hello->nc)), hello->mac)) return;
            const Nonce nh = take(random_array<16>());
            SessionSetup setup = take(derive_session(pairing_.key, hello->nc, nh));
            (void)socket.send_to(build_welcome(WelcomeMessage{nh, setup.welcome_mac}), from);
            // Stored before the session object is built, because that object keeps a reference to
            // the cipher inside. WELCOME has already been sent, so it precedes the script's
            // datagrams.
            ciphers_.emplace(std::move(setup.ciphers));
            HostSession session(socket, other_port_, from, ciphers_->host_to_headset);
            // The whole script runs inside this one call, on the host's thread. What the client
            // sends meanwhile waits in the socket and is recorded once the script returns.
            script_(session);
            return;
        }
        std::array<std::uint8_t, kDatagramBufferSize> plaintext{};
        const auto opened = ciphers_->headset_to_host.open(datagram, plaintext);
        if (!opened) {
            // Counted rather than ignored, so that a test can require every later datagram from
            // the client to be correctly sealed.
            ++refused_client_datagrams;
            return;
        }
        client_types.push_back(opened->type);
    }

    ClientPairing pairing_;
    Script script_;
    UdpSocket other_port_;
    std::optional<SessionCiphers> ciphers_;
    // Being last, it is also destroyed first, which joins the thread while the members it uses are
    // still alive.
    FakeHost host_;  // last: its thread starts once everything above exists
};

class TestClientStream : public ::testing::Test {
protected:
    TempDir temp;
    // Needs the directory, so it comes after it in declaration order.
    const std::string store = temp.file("pairing.bin");
    void SetUp() override { ASSERT_TRUE(write_pairing_file(store, kPairing).ok()); }

    // Uses the address as text and the pairing as a file, the same inputs the real entry point
    // takes, so these tests cover parsing and loading as well.
    TestClientOptions options(const StreamHost& host, std::uint32_t frames) const {
        TestClientOptions o;
        o.server_address = host.address_text();
        o.store_path = store;
        o.frames = frames;
        return o;
    }
};

std::size_t count_of(const std::vector<std::uint8_t>& types, std::uint8_t type) {
    return static_cast<std::size_t>(std::count(types.begin(), types.end(), type));
}

// The client wants three frames and gets 1, 4 and 5. Frame 2 is the one loss, noticed when frame 3
// begins; frame 3 is discarded but not counted as lost, since it arrived whole. Frame 5 completes
// the number wanted, so frame 6 must not reach the file.
TEST_F(TestClientStream, LossWaitsForAKeyFrameAndAsksForItOnce) {
    StreamHost host(kPairing, [](HostSession& s) {
        s.send(kTypeStatus, status_plaintext(StatusMessage{1280, 720, 90, 3}, 9));  // too short
        s.send(kTypeStatus, status_plaintext(StatusMessage{1280, 720, 90, 3}, 10));
        s.send(kTypeStatus, status_plaintext(StatusMessage{1920, 1080, 60, 1}, 16));
        s.send_frame(0, false, "before-any-key", 5);  // complete, but nothing to decode it from
        // Key frame 1 out of order, with a later duplicate of fragment 0 that must not win.
        s.send(kTypeVideo, video(1, 2, 3, true, "-1"));
        s.send(kTypeVideo, video(1, 0, 3, true, "key-"));
        s.send(kTypeVideo, video(1, 0, 3, true, "XXXX"));
        s.send(kTypeVideo, video(1, 1, 3, true, "one"));
        s.send(kTypeFec, Bytes(kFecSize, 0));            // parity is not used
        s.send_frame(2, false, "delta-two-lost", 5, 1);  // fragment 1 never comes
        s.send_frame(3, false, "delta-three", 4);        // dropped: waiting for a key frame
        s.send_frame(4, true, "key-four", 3);
        s.send_frame(5, false, "delta-five", 6);
        s.send_frame(6, false, "not-needed", 6);
    });
    TestClientOptions o = options(host, 3);
    o.out_path = temp.file("stream.bin");
    Lines lines;
    const Status outcome = run_test_client(o, lines.printer());
    host.stop();

    ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    // Fragments are joined by index and not by arrival, giving "key-", "one", "-1" for frame 1.
    // The first copy of fragment 0 wins, so no "XXXX" appears.
    EXPECT_EQ(take(read_file(*o.out_path)), bytes_of("key-one-1key-fourdelta-five"));
    ASSERT_EQ(lines.all.size(), 3u);
    EXPECT_EQ(lines.all[0], "connected to " + host.address_text() + "\n");
    EXPECT_EQ(lines.all[1], "stream 1280x720 @90 codec 3\n");
    // The rates depend on how fast the test runs, so the line is checked in pieces around them.
    EXPECT_EQ(lines.all[2].substr(0, 10), "3 frames (") << lines.all[2];
    EXPECT_NE(lines.all[2].find(" fps), 1 lost, 0 rejected packets, "), std::string::npos) << lines.all[2];
    EXPECT_EQ(lines.all[2].substr(lines.all[2].size() - 6), " Mbps\n");

    EXPECT_EQ(count_of(host.client_types, kTypeKeyframeRequest), 1u);
    ASSERT_FALSE(host.client_types.empty());
    // BYE can be required as the last entry because stopping the host first reads whatever is
    // still queued.
    EXPECT_EQ(host.client_types.back(), kTypeBye);
    EXPECT_EQ(host.refused_client_datagrams, 0);
}

TEST_F(TestClientStream, OnlyTheHostsAddressIsHeardAndForgeriesAreCounted) {
    StreamHost host(kPairing, [](HostSession& s) {
        // From the host's IP but another port: neither counted nor rejected, even when sealed.
        s.send_from_other_port(s.seal(kTypeVideo, video(10, 0, 1, true, "from-elsewhere")));
        s.send_from_other_port(bytes_of("garbage from another port, long enough to be opened"));
        // The forgery uses the same frame and index as the real fragment. If it were accepted it
        // would take the place of "real-", as the first copy of a fragment is the one kept, so the
        // file would show it.
        Bytes forged = s.seal(kTypeVideo, video(11, 0, 2, true, "forged"));
        forged[12] ^= 0x01;
        s.send_raw(forged);
        const Bytes first = s.seal(kTypeVideo, video(11, 0, 2, true, "real-"));
        s.send_raw(first);
        s.send_raw(first);  // a replay
        s.send(kTypeVideo, video(11, 1, 2, true, "frame"));
    });
    UdpSocket socket = take(open_client_socket(host.address()));
    Lines lines;
    // Connects and receives in two calls instead of using run_test_client, because the counters
    // are returned by the second one.
    Connection connection = take(connect_to_host(socket, host.address(), kPairing, lines.printer()));
    const std::string out = temp.file("stream.bin");
    const StreamCounters counters =
        take(receive_stream(socket, host.address(), std::move(connection), 1, out, lines.printer()));
    host.stop();

    EXPECT_EQ(counters.frames, 1u);
    EXPECT_EQ(counters.lost, 0u);
    // The altered datagram and the replay. The two from the other port are filtered by address
    // before the count, and the sealed one, a frame 10, causes no loss either.
    EXPECT_EQ(counters.rejected, 2u);
    EXPECT_EQ(counters.bytes, 10u);
    EXPECT_EQ(take(read_file(out)), bytes_of("real-frame"));
    EXPECT_EQ(lines.starting_with("1 frames ("), 1u);
}

class TestClientNoFrames : public TestClientStream, public ::testing::WithParamInterface<bool> {};

TEST_P(TestClientNoFrames, ConnectsPrintsAndSaysBye) {
    const bool v6 = GetParam();
    StreamHost host(
        kPairing, [](HostSession&) {}, v6);
    // Confirms that the host really uses the family under test: an IPv6 socket address is written
    // with brackets, an IPv4 one without.
    ASSERT_EQ(host.address_text().front() == '[', v6);
    Lines lines;
    // With zero frames wanted the run ends right after connecting, which leaves just the messages
    // that bracket a session.
    const Status outcome = run_test_client(options(host, 0), lines.printer());
    host.stop();

    ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    EXPECT_EQ(lines.all, (std::vector<std::string>{"connected to " + host.address_text() + "\n",
                                                   "0 frames (0.0 fps), 0 lost, 0 rejected packets, 0.0 Mbps\n"}));
    // The first keep-alive at once, which opens the session on the host, then BYE.
    EXPECT_EQ(host.client_types, (std::vector<std::uint8_t>{kTypeReport, kTypeBye}));
}

INSTANTIATE_TEST_SUITE_P(Families, TestClientNoFrames, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& case_info) {
                             return std::string(case_info.param ? "IPv6" : "IPv4");
                         });

TEST_F(TestClientStream, WelcomeWithoutTheKeyIsNoWelcome) {
    // Incremented on the host's thread and read after stop().
    int hellos = 0;
    FakeHost host([&hellos](ByteView datagram, const SocketAddress& from, UdpSocket& socket) {
        if (!parse_hello(datagram)) return;
        ++hellos;
        (void)socket.send_to(build_welcome(WelcomeMessage{filled<16>(1), filled<32>(2)}), from);
    });
    UdpSocket socket = take(open_client_socket(host.address()));
    Lines lines;
    // Each try sends one HELLO and waits up to 100 ms. The answers are well formed but their MAC
    // is a fixed pattern, so they must not end a try early or count as a connection; hence exactly
    // three HELLOs below.
    const auto outcome = connect_to_host(socket, host.address(), kPairing, lines.printer(), ConnectTries{3, 100ms});
    host.stop();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message, "no WELCOME from server (not paired / revoked, firewall or server not running)");
    EXPECT_EQ(hellos, 3);
    EXPECT_TRUE(lines.all.empty());
}

TEST(TestClientEntry, StopsAtTheFirstFault) {
    TempDir temp;
    TestClientOptions o;
    // A name is not an IP literal, so it is refused as syntax. The pairing file is missing as
    // well, and the error returned shows that the address is checked first.
    o.server_address = "localhost:47800";
    o.store_path = temp.file("missing.bin");
    Lines lines;
    Status outcome = run_test_client(o, lines.printer());
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message, "invalid socket address syntax");

    // Now the address is valid and the missing pairing file is the fault. It is reported before
    // any connection attempt, so nothing needs to listen on this port.
    o.server_address = "127.0.0.1:9";
    outcome = run_test_client(o, lines.printer());
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message.substr(0, o.store_path.size() + 2), o.store_path + ": ");
    EXPECT_NE(outcome.error().message.find("(pair first with --pair)"), std::string::npos);
    EXPECT_TRUE(lines.all.empty());
}

// ---- The stream's rules on a driven clock --------------------------------------------------

class RecordingSink final : public DatagramSink {
public:
    // Copies the bytes, because the view is good just for the duration of the call. The address is
    // not recorded.
    void send_to(ByteView datagram, const SocketAddress&) override {
        sent.emplace_back(datagram.begin(), datagram.end());
    }
    std::vector<Bytes> sent;
};

// Runs the client's stream logic with the test as clock and network: each call takes its time as
// an argument, so limits can be checked to the millisecond without waiting.
class TestClientRules : public ::testing::Test {
protected:
    const Instant t0 = Instant{} + 1000s;
    // Both ends derive their ciphers from identical inputs, so what one seals the other opens.
    // They are derived twice because each end needs its own set.
    SessionCiphers host = take(derive_session(kPairing.key, filled<16>(3), filled<16>(4))).ciphers;
    // The connection starts at t0 and five frames are wanted; the tests below count from these two
    // values.
    ClientStream stream{Connection{take(derive_session(kPairing.key, filled<16>(3), filled<16>(4))).ciphers, t0}, 5};
    RecordingSink sink;
    const SocketAddress to{IpAddress::v4(127, 0, 0, 1), 47800};

    // Seals as the host would and hands the result straight to the stream. The datagram is gone on
    // return, so a frame in the result must not point into it.
    ClientStream::Handled deliver(ByteView plaintext, Instant at, std::uint8_t type = kTypeVideo) {
        Bytes datagram(plaintext.size() + kSealOverhead);
        datagram.resize(take(host.host_to_headset.seal(type, plaintext, datagram)));
        return stream.on_datagram(datagram, at);
    }
    // The types of what the client sent since the last call; each must open on the host.
    std::vector<std::uint8_t> sent_types() {
        std::vector<std::uint8_t> types;
        for (const Bytes& datagram : sink.sent) {
            std::array<std::uint8_t, kDatagramBufferSize> plaintext{};
            const auto opened = host.headset_to_host.open(datagram, plaintext);
            EXPECT_TRUE(opened.ok());
            if (opened) {
                // The client's messages carry their meaning in the type alone, so their plaintext
                // must be empty.
                EXPECT_EQ(opened->length, 0u);
                types.push_back(opened->type);
            }
        }
        // Clearing makes each call report just what is new, which lets an empty list mean that
        // nothing was due.
        sink.sent.clear();
        return types;
    }
    // Half of a frame: the frame being assembled before it, if any, is lost.
    void begin_frame(std::uint32_t number, Instant at) { deliver(video(number, 0, 2, true, "half"), at); }
};

TEST_F(TestClientRules, KeepAliveEvery250msAndKeyFrameRequestsAtMostEvery100ms) {
    stream.send_due(sink, to, t0 + 249ms);
    EXPECT_TRUE(sent_types().empty());
    stream.send_due(sink, to, t0 + 250ms);
    // The first keep-alive is due 250 ms after the connection's start, and the next is counted
    // from this one, which is why another appears at 500 ms and none before.
    EXPECT_EQ(sent_types(), (std::vector<std::uint8_t>{kTypeReport}));

    begin_frame(1, t0 + 260ms);
    EXPECT_FALSE(stream.key_frame_wanted());
    // Starting frame 2 while half of frame 1 is held is what makes frame 1 lost and raises the
    // wish for a key frame. The second fragment of each is not sent.
    begin_frame(2, t0 + 260ms);
    EXPECT_EQ(stream.counters().lost, 1u);
    stream.send_due(sink, to, t0 + 260ms);
    EXPECT_EQ(sent_types(), (std::vector<std::uint8_t>{kTypeKeyframeRequest}));
    stream.send_due(sink, to, t0 + 270ms);
    EXPECT_TRUE(sent_types().empty());  // sending cleared the wish

    begin_frame(3, t0 + 300ms);
    EXPECT_EQ(stream.counters().lost, 2u);
    // The last request left at 260 ms, so 359 ms is 99 ms later and too early. The wish is kept,
    // not dropped, and goes out at 360 ms.
    stream.send_due(sink, to, t0 + 359ms);
    EXPECT_TRUE(sent_types().empty());
    EXPECT_TRUE(stream.key_frame_wanted());
    stream.send_due(sink, to, t0 + 360ms);
    EXPECT_EQ(sent_types(), (std::vector<std::uint8_t>{kTypeKeyframeRequest}));
    stream.send_due(sink, to, t0 + 500ms);
    EXPECT_EQ(sent_types(), (std::vector<std::uint8_t>{kTypeReport}));

    stream.send_bye(sink, to);
    EXPECT_EQ(sent_types(), (std::vector<std::uint8_t>{kTypeBye}));
}

TEST_F(TestClientRules, EndsAfterThreeSilentSecondsSixtySecondsOrTheFrames) {
    EXPECT_FALSE(stream.finished(t0 + 2999ms));
    // A valid datagram restarts the silence limit even when its frame cannot be used, so the end
    // moves from 3 s to 2 + 3 = 5 s.
    deliver(video(1, 0, 1, false, "x"), t0 + 2s);  // valid, though not counted
    Bytes forged(40, 0x10);
    // If refused datagrams counted as life, the limit would move to 7 s and the check at 5 s would
    // fail.
    stream.on_datagram(forged, t0 + 4s);  // refused: no sign of life
    EXPECT_EQ(stream.counters().rejected, 1u);
    EXPECT_FALSE(stream.finished(t0 + 4999ms));
    EXPECT_TRUE(stream.finished(t0 + 5s));

    // A STATUS each second up to 59 s keeps the silence limit away, so the end at 60 s can come
    // just from the total duration. It also shows that the earlier true answer was not latched:
    // the result is worked out anew from the time given.
    for (int s = 5; s < 60; ++s) deliver(status_plaintext({}, 16), t0 + std::chrono::seconds(s));
    EXPECT_FALSE(stream.finished(t0 + 59999ms));
    EXPECT_TRUE(stream.finished(t0 + 60s));
}

TEST_F(TestClientRules, EndsWithTheLastWantedFrame) {
    // One key frame and four that follow it, each a single fragment of two bytes, "f0" to "f4", so
    // 10 bytes in total. The stream is unfinished before each of the five and finished straight
    // after the last, at the same instant.
    for (std::uint32_t n = 0; n < 5; ++n) {
        EXPECT_FALSE(stream.finished(t0 + 1ms));
        const auto handled = deliver(video(n, 0, 1, n == 0, "f" + std::to_string(n)), t0 + 1ms);
        ASSERT_TRUE(handled.frame);
        EXPECT_EQ(Bytes(handled.frame->begin(), handled.frame->end()), bytes_of("f" + std::to_string(n)));
    }
    EXPECT_TRUE(stream.finished(t0 + 1ms));
    EXPECT_EQ(stream.counters().bytes, 10u);
}

TEST_F(TestClientRules, OnlyTheFirstStatusOfTenBytesThatDescribesAStreamIsShown) {
    // The two rejected ones, too short and all zero sizes, must not use up the single line that is
    // shown. After a real one, even a STATUS with different values prints nothing.
    EXPECT_FALSE(deliver(status_plaintext({640, 480, 72, 2}, 9), t0, kTypeStatus).status_line);
    EXPECT_FALSE(deliver(status_plaintext({0, 0, 0, 1}, 16), t0, kTypeStatus).status_line);  // no stream yet
    const auto first = deliver(status_plaintext({640, 480, 72, 2}, 10), t0, kTypeStatus);
    ASSERT_TRUE(first.status_line);
    EXPECT_EQ(*first.status_line, "stream 640x480 @72 codec 2\n");
    EXPECT_FALSE(deliver(status_plaintext({800, 600, 90, 1}, 16), t0, kTypeStatus).status_line);
}

// The host's error is shown when it appears or changes, not for every STATUS that repeats it.
TEST_F(TestClientRules, TheHostsErrorIsShownWhenItChanges) {
    // With an error text the size varies, so the message is written into a buffer of the maximum
    // size and cut to what was written.
    const auto with_error = [](const std::string& error) {
        std::array<std::uint8_t, kMaxStatusSize> out{};
        const std::size_t size = write_status(StatusMessage{}, error, out);
        return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size));
    };
    const auto first = deliver(with_error("no capture"), t0, kTypeStatus);
    ASSERT_TRUE(first.host_error_line);
    EXPECT_EQ(*first.host_error_line, "host error: no capture\n");
    EXPECT_FALSE(deliver(with_error("no capture"), t0, kTypeStatus).host_error_line);
    // The comparison also fails if no line was returned, so it checks presence and text together.
    EXPECT_EQ(deliver(with_error("no encoder"), t0, kTypeStatus).host_error_line, "host error: no encoder\n");
    // A STATUS without an error forgets the last one, which is why the same text counts as new in
    // the next line.
    EXPECT_FALSE(deliver(status_plaintext({640, 480, 72, 2}, 16), t0, kTypeStatus).host_error_line);
    EXPECT_TRUE(deliver(with_error("no encoder"), t0, kTypeStatus).host_error_line);  // again after a stream
}

// ---- Frame assembly ------------------------------------------------------------------------

TEST(TestClientFrames, MalformedFragmentsAreIgnored) {
    FrameAssembler frames;
    Bytes short_header = video(1, 0, 1, true, "");
    short_header.resize(kVideoHeaderSize - 1);
    // In order: one byte short of a header, a count of zero, and an index equal to the count.
    // Valid indexes run from 0 to count - 1.
    for (const Bytes& plaintext : {short_header, video(1, 0, 0, true, "x"), video(1, 1, 1, true, "x")}) {
        const auto outcome = frames.add(plaintext);
        EXPECT_FALSE(outcome.lost);
        EXPECT_FALSE(outcome.frame);
    }
    // Nothing was started by them: the next frame is not a loss of frame 1.
    const auto outcome = frames.add(video(2, 0, 1, true, ""));
    EXPECT_FALSE(outcome.lost);
    ASSERT_TRUE(outcome.frame);
    EXPECT_TRUE(outcome.frame->empty());  // a 9-byte plaintext is one empty fragment
}

TEST(TestClientFrames, LossWaitsForTheNextKeyFrame) {
    FrameAssembler frames;
    // A new assembler waits from the start, since there is nothing yet that a dependent frame
    // could build on.
    EXPECT_TRUE(frames.waiting_for_key_frame());
    EXPECT_FALSE(frames.add(video(1, 0, 1, false, "a")).frame);  // before any key frame
    EXPECT_TRUE(frames.add(video(2, 0, 1, true, "b")).frame);
    EXPECT_FALSE(frames.waiting_for_key_frame());
    EXPECT_TRUE(frames.add(video(3, 0, 1, false, "c")).frame);

    // An incomplete frame is not lost while the rest may still arrive. The loss is reported when
    // frame 5 begins, and that same call withholds frame 5 although it is complete.
    EXPECT_FALSE(frames.add(video(4, 1, 2, false, "d")).lost);
    const auto next = frames.add(video(5, 0, 1, false, "e"));
    EXPECT_TRUE(next.lost);
    EXPECT_FALSE(next.frame);
    EXPECT_TRUE(frames.waiting_for_key_frame());
    const auto key = frames.add(video(6, 0, 1, true, "f"));
    // Frame 5 was dropped whole, not left unfinished, so the key frame reports no second loss and
    // ends the wait.
    EXPECT_FALSE(key.lost);
    ASSERT_TRUE(key.frame);
    EXPECT_EQ(Bytes(key.frame->begin(), key.frame->end()), bytes_of("f"));
}

TEST(TestClientSummary, Line) {
    StreamCounters counters;
    counters.frames = 3;
    counters.lost = 1;
    counters.rejected = 2;
    counters.bytes = 250'000;
    // Over 2 seconds, 3 frames give 1.5 per second, and 250,000 bytes are 2,000,000 bits, so 1.0
    // megabit per second with a mega of one million.
    EXPECT_EQ(summary_line(counters, 2.0), "3 frames (1.5 fps), 1 lost, 2 rejected packets, 1.0 Mbps\n");
}

}  // namespace
}  // namespace veilcast
