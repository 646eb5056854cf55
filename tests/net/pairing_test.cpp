/*
 * Drives PairingHost through the pairing exchange with no socket and no waiting. A test headset
 * builds each message, the host answers into a recording sink, and the headset checks the answer
 * and keeps its values for the next step. The order is request, commit, nonce, reveal, confirm,
 * then done or refused, with the user's decision set by the test at a moment of its choice after
 * the reveal. Host and tests share one ControlState, which holds the pairing window, the attempt
 * count and the stored headsets. Time is passed in as an offset from t0, so limits of many seconds
 * are checked to the millisecond.
 */
#include "net/pairing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/format.hpp"
#include "net/crypto.hpp"
#include "net/devices.hpp"
#include "net/protocol.hpp"
#include "support/crypto_capabilities.hpp"
#include "support/temp_dir.hpp"

namespace veilcast {

namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;

// The port matters as much as the address: the host ignores a nonce that comes from the right
// address but another port, so each headset in a test gets its own.
SocketAddress loopback(std::uint16_t port) { return SocketAddress{IpAddress::v4(127, 0, 0, 1), port}; }

struct Sent {
    Bytes datagram;
    SocketAddress to;
};

class RecordingSink final : public DatagramSink {
public:
    void send_to(ByteView datagram, const SocketAddress& to) override {
        // The view belongs to the caller and need not outlive this call, so the bytes are copied
        // for the checks that come later.
        sent_.push_back(Sent{Bytes(datagram.begin(), datagram.end()), to});
    }
    // Hands over the list and leaves an empty one, so each look covers just what was sent since
    // the one before.
    std::vector<Sent> take() { return std::exchange(sent_, {}); }

private:
    std::vector<Sent> sent_;
};

// The headset's side of the exchange, built from the protocol's functions alone, checking every
// answer of the host the way the headset application does.
class TestHeadset {
public:
    // Failures are thrown because a constructor cannot use the fatal test assertions. The key pair
    // is made in the initializer list, and its public half is exported in the body, where an error
    // can still be checked.
    TestHeadset(std::string headset_name, SocketAddress from)
        : name(std::move(headset_name)), address(from), key_(generate()), nc(random_nonce()) {
        auto exported = export_public_key(key_);
        if (!exported) throw std::runtime_error(exported.error().message);
        pc = *exported;
    }

    Bytes request() const { return build_pair_request(pc, name); }
    Bytes nonce() const { return build_pair_nonce(PairNonceMessage{pc, nc}); }
    // Needs z and transcript, so it is called after accept_reveal has succeeded. Before that both
    // are zero and the MAC would prove nothing.
    Bytes confirm() const {
        const auto m1 = headset_confirmation(z, transcript);
        if (!m1) throw std::runtime_error(m1.error().message);
        return build_pair_confirm(PairConfirmMessage{pc, *m1});
    }

    // Keeps what the later steps need. The commitment cannot be checked yet, because r arrives
    // only with the reveal.
    testing::AssertionResult accept_commit(ByteView datagram) {
        const auto commit = parse_pair_commit(datagram);
        if (!commit) return testing::AssertionFailure() << "not a PAIR_COMMIT";
        ph = commit->ph;
        commitment = commit->commitment;
        host_id = commit->host_id;
        host_name = commit->name;
        return testing::AssertionSuccess();
    }

    // Checks the commitment against r before trusting anything, then computes Z, the code and T.
    testing::AssertionResult accept_reveal(ByteView datagram) {
        const auto reveal = parse_pair_reveal(datagram);
        if (!reveal) return testing::AssertionFailure() << "not a PAIR_REVEAL";
        // The commitment covers r together with both public keys. It was sent before the host saw
        // nc, so a match shows that the host did not pick r afterwards to steer the code.
        const auto expected = pairing_commitment(reveal->r, ph, pc);
        if (!expected || *expected != commitment) return testing::AssertionFailure() << "commitment mismatch";
        const auto secret = ecdh_shared_secret(key_, ph);
        if (!secret) return testing::AssertionFailure() << secret.error().message;
        const auto shown = pairing_code(pc, ph, nc, reveal->r);
        // The transcript takes the same four values as the code plus the host id, so a changed
        // host id would show up in both confirmation MACs.
        const auto digest = pairing_transcript(pc, ph, nc, reveal->r, host_id);
        if (!shown || !digest) return testing::AssertionFailure() << "pairing values";
        // Stored only after every calculation has succeeded, so a refused reveal leaves the
        // earlier values as they were.
        z = *secret;
        code = *shown;
        transcript = *digest;
        return testing::AssertionSuccess();
    }

    testing::AssertionResult accept_done(ByteView datagram) {
        const auto done = parse_pair_done(datagram);
        if (!done) return testing::AssertionFailure() << "not a PAIR_DONE";
        // The headset id comes from the message itself and goes into the expected MAC, so an
        // altered id fails here. Only after the match are the id and the key kept.
        const auto m2 = host_completion(z, done->headset_id, transcript);
        if (!m2 || !macs_equal(*m2, done->m2)) return testing::AssertionFailure() << "M2 mismatch";
        // The pairing key is never sent. Each side derives it from Z and the transcript, and the
        // tests compare the result with the key the host stored.
        const auto k = derive_pairing_key(z, transcript);
        if (!k) return testing::AssertionFailure() << k.error().message;
        headset_id = done->headset_id;
        key = *k;
        return testing::AssertionSuccess();
    }

    std::string name;
    SocketAddress address;

private:
    // Static, so that it can run in the constructor's initializer list before the object is
    // complete. The explicit move is needed because the key pair sits inside the result object.
    static EcdhKeyPair generate() {
        auto key = EcdhKeyPair::generate();
        if (!key) throw std::runtime_error(key.error().message);
        return std::move(*key);
    }
    static Nonce random_nonce() {
        auto nonce = random_array<16>();
        if (!nonce) throw std::runtime_error(nonce.error().message);
        return *nonce;
    }
    // Declared ahead of pc and nc, so it is initialized before them whatever the order in the
    // initializer list.
    EcdhKeyPair key_;

public:
    PublicKey pc{};
    Nonce nc{};
    // From here down the values are learned from the host: ph to host_name in accept_commit, z,
    // code and transcript in accept_reveal, headset_id and key in accept_done. Until then they are
    // zero or empty.
    PublicKey ph{};
    Digest commitment{};
    HostId host_id{};
    std::string host_name;
    SharedSecret z{};
    std::uint32_t code = 0;
    Digest transcript{};
    HeadsetId headset_id{};
    PairingKey key{};
};

// One call of the user prompt. The decision is shared with the host, so a test can answer at once,
// after the confirm, or even after the pairing has expired.
struct PromptCall {
    std::string name;
    std::shared_ptr<PairingDecision> decision;
    std::uint32_t code = 0;
};

// Each test gets a new fixture, with its own directory, store, log and host. The member order
// matters: dir exists before data_dir_env takes its path, and control is destroyed after the host
// that was built on it.
class PairingHostTest : public testing::Test {
protected:
    // Runs after the members are built, so the environment variables are already in place when the
    // store is loaded.
    void SetUp() override {
        auto store = load();
        ASSERT_TRUE(store) << store.error().message;
        control = ControlState::create(
            std::move(*store),
            [this](const std::string& name, std::shared_ptr<PairingDecision> decision, std::uint32_t code) {
                // Records the question and returns without an answer, which leaves the test free
                // to choose when the decision is set.
                prompts.push_back(PromptCall{name, std::move(decision), code});
            });
        host = std::make_unique<PairingHost>(*control);
    }

    // A log that cannot be read counts as empty text, so a search for a line in it finds nothing.
    std::string log_text() const {
        const auto contents = read_file(dir.file("veilcast.log"));
        return contents ? std::string(contents->begin(), contents->end()) : std::string();
    }

    std::vector<PairedHeadset> stored() {
        // The lambda returns the list by value, so the checks work on a copy taken inside
        // with_store and not on the live store.
        return control->with_store([](HeadsetStore& store) { return store.headsets; });
    }

    // The one datagram sent since the last look, checked to go to `to`; empty when there is not
    // exactly one.
    Bytes single_answer(const SocketAddress& to) {
        // Empties the sink, so a test that needs the same answer twice must keep the returned
        // bytes.
        auto answers = sink.take();
        if (answers.size() != 1) {
            ADD_FAILURE() << answers.size() << " answers";
            return {};
        }
        EXPECT_EQ(to_string(answers[0].to), to_string(to));
        return std::move(answers[0].datagram);
    }

    void expect_silence() { EXPECT_TRUE(sink.take().empty()); }

    // A fatal assertion in here ends only this helper. Callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to end the test as well.
    void commit(TestHeadset& headset, Instant at) {
        host->on_pair_request(headset.request(), headset.address, at, sink);
        ASSERT_TRUE(headset.accept_commit(single_answer(headset.address)));
    }

    // Nonce, reveal, the code checked against the user's prompt.
    void reveal(TestHeadset& headset, Instant at) {
        // The reveal must add exactly one prompt, and the code in it must equal the one the
        // headset computed on its own from the same four values.
        const std::size_t asked = prompts.size();
        host->on_pair_nonce(headset.nonce(), headset.address, at, sink);
        ASSERT_TRUE(headset.accept_reveal(single_answer(headset.address)));
        ASSERT_EQ(prompts.size(), asked + 1);
        EXPECT_EQ(prompts.back().code, headset.code);
    }

    // Answers the latest prompt, so a reveal must have come first. Nothing is sent here: the host
    // acts on the decision at its next progress call or valid confirm.
    void answer(PairingAnswer answer) { prompts.back().decision->set(answer); }

    TempDir dir;
    ScopedEnv data_dir_env{"VEILCAST_DATA_DIR", dir.path()};
    // Fixes the host name that the commit message carries, so it does not depend on the machine
    // that runs the tests.
    ScopedEnv computer_env{"COMPUTERNAME", "DESKTOP-7"};
    std::vector<PromptCall> prompts;
    std::shared_ptr<ControlState> control;
    std::unique_ptr<PairingHost> host;
    RecordingSink sink;
    const Instant t0 = Clock::now();
};

// ---- Commitment stage (runs under Wine too) ----------------------------------------------------

TEST_F(PairingHostTest, RequestIsAnsweredOnlyWhileTheWindowIsOpen) {
    TestHeadset headset("Quest 3", loopback(40001));
    host->on_pair_request(headset.request(), headset.address, t0, sink);
    expect_silence();
    EXPECT_FALSE(host->has_pending());

    control->open_pairing(t0);
    ASSERT_NO_FATAL_FAILURE(commit(headset, t0 + 1s));
    EXPECT_EQ(headset.host_id, control->with_store([](HeadsetStore& store) { return store.host_id; }));
    EXPECT_EQ(headset.host_name, "DESKTOP-7");
    EXPECT_TRUE(host->has_pending());
    // A commitment alone is no attempt and asks nobody.
    EXPECT_EQ(control->pairing_attempts.load(), 0u);
    EXPECT_TRUE(prompts.empty());

    // Once the window is over, even a new headset gets nothing.
    TestHeadset late("Late", loopback(40002));
    // The end of the window is exclusive: at exactly t0 + kPairingWindow a request is already too
    // late.
    host->on_pair_request(late.request(), late.address, t0 + kPairingWindow, sink);
    expect_silence();
}

TEST_F(PairingHostTest, RepeatedRequestGetsTheSameCommitBytes) {
    control->open_pairing(t0);
    TestHeadset headset("Quest 3", loopback(40001));
    host->on_pair_request(headset.request(), headset.address, t0, sink);
    const Bytes first = single_answer(headset.address);
    host->on_pair_request(headset.request(), headset.address, t0 + 2s, sink);
    // Equal bytes mean that the retry created no new key pair or r. Otherwise a headset holding
    // the first commit would see a commitment mismatch at the reveal.
    EXPECT_EQ(single_answer(headset.address), first);
}

TEST_F(PairingHostTest, SecondHeadsetReplacesAPairingThatIsOnlyCommitted) {
    control->open_pairing(t0);
    TestHeadset first("First", loopback(40001));
    TestHeadset second("Second", loopback(40002));
    ASSERT_NO_FATAL_FAILURE(commit(first, t0));
    host->on_pair_request(second.request(), second.address, t0 + 1s, sink);
    const Bytes second_commit = single_answer(second.address);
    ASSERT_TRUE(second.accept_commit(second_commit));
    EXPECT_NE(second.ph, first.ph);  // a fresh key pair for each pairing

    // The first headset's pairing is gone; the second's is the one kept.
    host->on_pair_nonce(first.nonce(), first.address, t0 + 2s, sink);
    expect_silence();
    host->on_pair_request(second.request(), second.address, t0 + 3s, sink);
    // The same bytes as before show that the first headset's stale nonce did not disturb the
    // second pairing.
    EXPECT_EQ(single_answer(second.address), second_commit);
}

TEST_F(PairingHostTest, MessagesFromAnotherAddressOrKeyAreIgnored) {
    control->open_pairing(t0);
    TestHeadset headset("Quest 3", loopback(40001));
    ASSERT_NO_FATAL_FAILURE(commit(headset, t0));
    const Bytes nonce = headset.nonce();
    host->on_pair_nonce(nonce, loopback(40009), t0, sink);  // same host, other port
    host->on_pair_nonce(nonce, SocketAddress{IpAddress::v4(127, 0, 0, 2), 40001}, t0, sink);
    TestHeadset stranger("Stranger", headset.address);  // right address, other key
    host->on_pair_nonce(stranger.nonce(), headset.address, t0, sink);
    expect_silence();
    // Ignoring a message must not drop the pairing either, or a stray datagram could end a real
    // exchange.
    EXPECT_TRUE(host->has_pending());
    EXPECT_TRUE(prompts.empty());
    EXPECT_EQ(control->pairing_attempts.load(), 0u);
}

TEST_F(PairingHostTest, CommittedPairingExpiresSilentlyAfter90Seconds) {
    control->open_pairing(t0);
    TestHeadset headset("Quest 3", loopback(40001));
    ASSERT_NO_FATAL_FAILURE(commit(headset, t0));
    // The limit is inclusive: at exactly 90 s the pairing is kept, and one millisecond later it is
    // dropped.
    host->progress(t0 + 90s, sink);
    EXPECT_TRUE(host->has_pending());
    host->progress(t0 + 90s + 1ms, sink);
    EXPECT_FALSE(host->has_pending());
    expect_silence();
    // No user has seen this pairing yet, so neither its start nor its end leaves a line in the
    // log.
    EXPECT_EQ(log_text().find("pairing"), std::string::npos);
    host->on_pair_nonce(headset.nonce(), headset.address, t0 + 91s, sink);
    expect_silence();
}

TEST_F(PairingHostTest, HeadsetKeyThatAllowsNoAgreementDropsThePairingAtTheNonce) {
    control->open_pairing(t0);
    PublicKey not_a_point{};
    not_a_point.fill(0xFF);
    const SocketAddress from = loopback(40001);
    // The request is answered although the key is useless, because the host first works with the
    // headset's key when the nonce arrives.
    host->on_pair_request(build_pair_request(not_a_point, "Broken"), from, t0, sink);
    ASSERT_TRUE(parse_pair_commit(single_answer(from)));
    Nonce nc{};
    host->on_pair_nonce(build_pair_nonce(PairNonceMessage{not_a_point, nc}), from, t0 + 1s, sink);
    expect_silence();
    EXPECT_FALSE(host->has_pending());
    EXPECT_TRUE(prompts.empty());
    // The agreement fails before the prompt, so this costs none of the attempts that the window
    // allows.
    EXPECT_EQ(control->pairing_attempts.load(), 0u);
}

TEST_F(PairingHostTest, AHostThatCannotAgreeSaysSoInOneLogLine) {
    // Only where this host's backend derives no secret from a valid pair of keys (Wine 8).
    auto own = EcdhKeyPair::generate();
    auto other = EcdhKeyPair::generate();
    ASSERT_TRUE(own && other);
    auto other_public = export_public_key(*other);
    ASSERT_TRUE(other_public);
    // Both keys are freshly generated and valid, so a failure here comes from the backend and not
    // from the input.
    if (ecdh_shared_secret(*own, *other_public)) GTEST_SKIP() << "this backend derives the ECDH secret";

    control->open_pairing(t0);
    TestHeadset headset("Quest 3", loopback(40001));
    commit(headset, t0);
    host->on_pair_nonce(headset.nonce(), headset.address, t0 + 1s, sink);
    // The first nonce dropped the pairing, so the retry finds nothing pending and must not log the
    // failure again.
    host->on_pair_nonce(headset.nonce(), headset.address, t0 + 2s, sink);  // the headset's retry
    expect_silence();
    EXPECT_FALSE(host->has_pending());
    const std::string log = log_text();
    const std::string line = "pairing with Quest 3 failed: ECDH agreement failed";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    // The first and the last match being at the same place means that the line occurs once.
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
}

// ---- Reveal, decision and completion --------------------------------------------------------

TEST_F(PairingHostTest, YesBeforeConfirmCompletesAsSoonAsTheConfirmIsVerified) {
    if (auto missing = test::missing_ecdh_agreement()) GTEST_SKIP() << *missing;
    control->open_pairing(t0);
    // The tab is removed as a control character rather than turned into a space, and the outer
    // spaces are trimmed.
    TestHeadset headset("  Quest\t3 ", loopback(40001));  // cleaned: "Quest3"
    ASSERT_NO_FATAL_FAILURE(commit(headset, t0));
    ASSERT_NO_FATAL_FAILURE(reveal(headset, t0 + 1s));
    EXPECT_EQ(prompts.back().name, "Quest3");
    EXPECT_EQ(control->pairing_attempts.load(), 1u);

    answer(PairingAnswer::Accepted);
    host->progress(t0 + 2s, sink);
    expect_silence();  // the headset has not proved that it holds Z yet
    EXPECT_TRUE(stored().empty());

    host->on_pair_confirm(headset.confirm(), headset.address, t0 + 3s, sink);
    // The answer comes straight from the confirm call, since the Yes was already there; no further
    // progress call is needed.
    ASSERT_TRUE(headset.accept_done(single_answer(headset.address)));

    const auto headsets = stored();
    ASSERT_EQ(headsets.size(), 1u);
    EXPECT_EQ(headsets[0].name, "Quest3");
    EXPECT_EQ(headsets[0].id, headset.headset_id);
    // The headset derived its key by itself, so equality shows that both sides hold the same
    // secret.
    EXPECT_EQ(headsets[0].key, headset.key);
    // Saved, not only in memory.
    const auto reloaded = load();
    ASSERT_TRUE(reloaded);
    ASSERT_EQ(reloaded->headsets.size(), 1u);
    EXPECT_EQ(reloaded->headsets[0].key, headset.key);

    // A completed pairing closes the window.
    EXPECT_FALSE(control->pairing_open(t0 + 4s));
    const std::string log = log_text();
    EXPECT_NE(log.find(format("pairing request from Quest3 (127.0.0.1:40001), code {:06}", headset.code)),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Quest3 paired"), std::string::npos) << log;
}

TEST_F(PairingHostTest, ConfirmBeforeYesCompletesWhenTheUserAnswers) {
    if (auto missing = test::missing_ecdh_agreement()) GTEST_SKIP() << *missing;
    control->open_pairing(t0);
    TestHeadset headset("Quest 3", loopback(40001));
    ASSERT_NO_FATAL_FAILURE(commit(headset, t0));
    ASSERT_NO_FATAL_FAILURE(reveal(headset, t0 + 1s));
    host->on_pair_confirm(headset.confirm(), headset.address, t0 + 2s, sink);
    // A valid confirm proves the headset's side only. Without the user's answer nothing may be
    // sent or stored.
    host->progress(t0 + 3s, sink);
    expect_silence();

    answer(PairingAnswer::Accepted);
    // No datagram arrives at this point, so the host must have remembered that the confirm was
    // valid and where the answer goes.
    host->progress(t0 + 4s, sink);
    ASSERT_TRUE(headset.accept_done(single_answer(headset.address)));
    EXPECT_EQ(stored().size(), 1u);
}

TEST_F(PairingHostTest, RepeatedNonceGetsTheSameRevealAndAnotherNonceNothing) {
    if (auto missing = test::missing_ecdh_agreement()) GTEST_SKIP() << *missing;
    control->open_pairing(t0);
    TestHeadset headset("Quest 3", loopback(40001));
    ASSERT_NO_FATAL_FAILURE(commit(headset, t0));
    host->on_pair_nonce(headset.nonce(), headset.address, t0 + 1s, sink);
    const Bytes reveal = single_answer(headset.address);
    ASSERT_TRUE(headset.accept_reveal(reveal));

    host->on_pair_nonce(headset.nonce(), headset.address, t0 + 2s, sink);
    EXPECT_EQ(single_answer(headset.address), reveal);
    Nonce other = headset.nc;
    // One flipped bit makes a different nonce. Since r is already out, taking a second nonce would
    // let the sender look for one that gives a code of its choice.
    other[0] ^= 1;
    const Bytes other_nonce = build_pair_nonce(PairNonceMessage{headset.pc, other});
    host->on_pair_nonce(other_nonce, headset.address, t0 + 3s, sink);
    expect_silence();
    // Asked once, counted once.
    EXPECT_EQ(prompts.size(), 1u);
    EXPECT_EQ(control->pairing_attempts.load(), 1u);
}

TEST_F(PairingHostTest, WrongConfirmMacOrSourceIsIgnored) {
    if (auto missing = test::missing_ecdh_agreement()) GTEST_SKIP() << *missing;
    control->open_pairing(t0);
    TestHeadset headset("Quest 3", loopback(40001));
    ASSERT_NO_FATAL_FAILURE(commit(headset, t0));
    // Before the reveal even a right-looking confirm is nothing.
    host->on_pair_confirm(build_pair_confirm(PairConfirmMessage{headset.pc, {}}), headset.address, t0, sink);
    ASSERT_NO_FATAL_FAILURE(reveal(headset, t0 + 1s));
    // With the Yes already given, a valid confirm is all that is missing, so any of the bad
    // messages below would complete the pairing if it were accepted.
    answer(PairingAnswer::Accepted);

    Bytes forged = headset.confirm();
    forged.back() ^= 0x01;
    host->on_pair_confirm(forged, headset.address, t0 + 2s, sink);
    host->on_pair_confirm(headset.confirm(), loopback(40002), t0 + 2s, sink);
    host->on_pair_nonce(headset.nonce(), loopback(40002), t0 + 2s, sink);
    host->progress(t0 + 3s, sink);
    expect_silence();
    EXPECT_TRUE(stored().empty());

    // The genuine confirm still works, so the rejected messages did not use up or damage the
    // pairing.
    host->on_pair_confirm(headset.confirm(), headset.address, t0 + 4s, sink);
    EXPECT_TRUE(headset.accept_done(single_answer(headset.address)));
}

TEST_F(PairingHostTest, RefusalSendsRefusedAndLogsIt) {
    if (auto missing = test::missing_ecdh_agreement()) GTEST_SKIP() << *missing;
    control->open_pairing(t0);
    TestHeadset headset("Quest 3", loopback(40001));
    ASSERT_NO_FATAL_FAILURE(commit(headset, t0));
    ASSERT_NO_FATAL_FAILURE(reveal(headset, t0 + 1s));
    host->on_pair_confirm(headset.confirm(), headset.address, t0 + 2s, sink);
    answer(PairingAnswer::Refused);
    host->progress(t0 + 3s, sink);
    EXPECT_TRUE(parse_pair_refused(single_answer(headset.address)));
    EXPECT_FALSE(host->has_pending());
    EXPECT_TRUE(stored().empty());
    EXPECT_NE(log_text().find("pairing with Quest 3 refused on the PC"), std::string::npos);

    // Unlike a completed pairing, a refused one is forgotten at once: the refusal goes out a
    // single time and later confirms get no answer.
    host->on_pair_confirm(headset.confirm(), headset.address, t0 + 4s, sink);
    expect_silence();
    // A refusal does not close the window.
    EXPECT_TRUE(control->pairing_open(t0 + 5s));
}

TEST_F(PairingHostTest, SecondHeadsetIsIgnoredWhileTheFirstIsAtTheCodeStage) {
    if (auto missing = test::missing_ecdh_agreement()) GTEST_SKIP() << *missing;
    control->open_pairing(t0);
    TestHeadset first("First", loopback(40001));
    TestHeadset second("Second", loopback(40002));
    ASSERT_NO_FATAL_FAILURE(commit(first, t0));
    ASSERT_NO_FATAL_FAILURE(reveal(first, t0 + 1s));
    // A pairing that is only committed gives way to a newcomer, but after the reveal the user is
    // looking at a code, so the newcomer is ignored instead.
    host->on_pair_request(second.request(), second.address, t0 + 2s, sink);
    expect_silence();

    host->on_pair_confirm(first.confirm(), first.address, t0 + 3s, sink);
    answer(PairingAnswer::Accepted);
    host->progress(t0 + 4s, sink);
    EXPECT_TRUE(first.accept_done(single_answer(first.address)));
}

TEST_F(PairingHostTest, UnansweredRevealExpiresSilentlyAndMakesRoomForAnotherHeadset) {
    if (auto missing = test::missing_ecdh_agreement()) GTEST_SKIP() << *missing;
    control->open_pairing(t0);
    TestHeadset first("First", loopback(40001));
    ASSERT_NO_FATAL_FAILURE(commit(first, t0));
    ASSERT_NO_FATAL_FAILURE(reveal(first, t0 + 1s));
    // With the confirm in, only the user's Yes is missing, so the late answer below would complete
    // the pairing if it were still alive.
    host->on_pair_confirm(first.confirm(), first.address, t0 + 2s, sink);
    // Kept apart from the host, as a dialog would keep it, so it can still be set once the pairing
    // is gone.
    const auto first_decision = prompts.back().decision;

    // Past its 90 s a revealed pairing no longer blocks a new request, even before the loop's
    // check has dropped it.
    TestHeadset second("Second", loopback(40002));
    // The 90 s run from the commit at t0, not from the reveal at t0 + 1 s. At 90 s the first
    // pairing still blocks; one millisecond later the second headset is served.
    host->on_pair_request(second.request(), second.address, t0 + 90s, sink);
    expect_silence();
    ASSERT_NO_FATAL_FAILURE(commit(second, t0 + 90s + 1ms));

    // The first dialog's late Yes reaches nobody.
    first_decision->set(PairingAnswer::Accepted);
    host->progress(t0 + 91s, sink);
    host->on_pair_confirm(first.confirm(), first.address, t0 + 91s, sink);
    expect_silence();
    EXPECT_TRUE(stored().empty());
    EXPECT_EQ(log_text().find("paired"), std::string::npos);
}

TEST_F(PairingHostTest, DoneIsRepeatedForTenSecondsThenForgotten) {
    if (auto missing = test::missing_ecdh_agreement()) GTEST_SKIP() << *missing;
    control->open_pairing(t0);
    TestHeadset headset("Quest 3", loopback(40001));
    ASSERT_NO_FATAL_FAILURE(commit(headset, t0));
    ASSERT_NO_FATAL_FAILURE(reveal(headset, t0 + 1s));
    answer(PairingAnswer::Accepted);
    const Instant done_at = t0 + 85s;  // from now on the 10 s count, not the 90 s
    host->on_pair_confirm(headset.confirm(), headset.address, done_at, sink);
    const Bytes done = single_answer(headset.address);
    ASSERT_TRUE(headset.accept_done(done));

    // This is t0 + 95 s, past the 90 s of an open pairing, and the done message is still repeated
    // byte for byte.
    host->on_pair_confirm(headset.confirm(), headset.address, done_at + 10s, sink);
    EXPECT_EQ(single_answer(headset.address), done);
    // No second entry and no new reveal for a repeated nonce.
    host->on_pair_nonce(headset.nonce(), headset.address, done_at + 10s, sink);
    // The reveal stage is over, so a late nonce is ignored even though the pairing is still
    // remembered.
    expect_silence();
    EXPECT_EQ(stored().size(), 1u);

    host->progress(done_at + 10s, sink);
    EXPECT_TRUE(host->has_pending());
    // Inclusive like the 90 s limit: kept at exactly 10 s after completion, dropped one
    // millisecond later.
    host->progress(done_at + 10s + 1ms, sink);
    EXPECT_FALSE(host->has_pending());
    host->on_pair_confirm(headset.confirm(), headset.address, done_at + 11s, sink);
    expect_silence();
}

TEST_F(PairingHostTest, ThreeCodeStagePairingsCloseTheWindowEarly) {
    if (auto missing = test::missing_ecdh_agreement()) GTEST_SKIP() << *missing;
    control->open_pairing(t0);
    std::vector<std::unique_ptr<TestHeadset>> headsets;
    for (int i = 0; i < 3; ++i) {
        // The rounds start at 0, 10 and 20 s, so each pairing is well within its own 90 s.
        const Instant at = t0 + std::chrono::seconds(10 * i);
        headsets.push_back(std::make_unique<TestHeadset>(format("Headset {}", i), loopback(40001 + i)));
        ASSERT_NO_FATAL_FAILURE(commit(*headsets.back(), at));
        ASSERT_NO_FATAL_FAILURE(reveal(*headsets.back(), at + 1s));
        // Refusing the first two makes room for the next headset, which would otherwise be ignored
        // at the code stage. The third stays undecided for the end of the test.
        if (i < 2) {
            answer(PairingAnswer::Refused);
            host->progress(at + 2s, sink);
            EXPECT_TRUE(parse_pair_refused(single_answer(headsets.back()->address)));
        }
    }
    EXPECT_EQ(control->pairing_attempts.load(), 3u);
    TestHeadset fourth("Fourth", loopback(40009));
    host->on_pair_request(fourth.request(), fourth.address, t0 + 30s, sink);
    expect_silence();
    // The silence above could also come from the third pairing, which still occupies the host, so
    // the window itself is asked. It would normally last longer: another test here still gets a
    // commit just after 90 s.
    EXPECT_FALSE(control->pairing_open(t0 + 31s));

    // The third one still completes with the window closed.
    TestHeadset& third = *headsets.back();
    answer(PairingAnswer::Accepted);
    host->on_pair_confirm(third.confirm(), third.address, t0 + 32s, sink);
    EXPECT_TRUE(third.accept_done(single_answer(third.address)));
}

TEST_F(PairingHostTest, FullStoreRefusesThe65thHeadset) {
    if (auto missing = test::missing_ecdh_agreement()) GTEST_SKIP() << *missing;
    // Fills the store directly instead of pairing that many times. The loop index in the first id
    // byte keeps the ids distinct, and the save makes the file match the memory.
    const auto filled = control->with_store([](HeadsetStore& store) {
        for (std::size_t i = 0; i < kMaxPairedHeadsets; ++i) {
            PairedHeadset entry;
            entry.name = format("Headset {}", i);
            entry.id[0] = static_cast<std::uint8_t>(i);
            store.headsets.push_back(entry);
        }
        return save(store);
    });
    ASSERT_TRUE(filled);

    control->open_pairing(t0);
    TestHeadset headset("Quest 3", loopback(40001));
    ASSERT_NO_FATAL_FAILURE(commit(headset, t0));
    ASSERT_NO_FATAL_FAILURE(reveal(headset, t0 + 1s));
    answer(PairingAnswer::Accepted);
    host->on_pair_confirm(headset.confirm(), headset.address, t0 + 2s, sink);
    // The user accepted and the MAC is right, yet the headset is told that it is refused, because
    // there is no room to store its key.
    EXPECT_TRUE(parse_pair_refused(single_answer(headset.address)));
    EXPECT_FALSE(host->has_pending());
    EXPECT_NE(log_text().find("pairing failed: too many paired headsets"), std::string::npos);
    EXPECT_EQ(stored().size(), kMaxPairedHeadsets);
    const auto reloaded = load();
    ASSERT_TRUE(reloaded);
    // The file is checked as well as the memory, so a headset that was saved and then only removed
    // from memory would be noticed.
    EXPECT_EQ(reloaded->headsets.size(), kMaxPairedHeadsets);
    // The pairing did not complete: the window stays open for another try.
    EXPECT_TRUE(control->pairing_open(t0 + 3s));
}

TEST_F(PairingHostTest, LoggedCodeKeepsItsLeadingZeros) {
    if (auto missing = test::missing_ecdh_agreement()) GTEST_SKIP() << *missing;
    // The host picks r, so the code cannot be chosen: pair until one below 100000 comes up
    // (one in ten; 200 tries miss with a probability near 1e-9).
    for (int attempt = 0; attempt < 200; ++attempt) {
        const Instant at = t0 + std::chrono::seconds(5 * attempt);
        // Opened again in each round, because three pairings at the code stage close the window.
        // The commit that follows in every round shows that reopening also clears that limit.
        control->open_pairing(at);
        TestHeadset headset("Quest 3", loopback(40001));
        ASSERT_NO_FATAL_FAILURE(commit(headset, at));
        ASSERT_NO_FATAL_FAILURE(reveal(headset, at + 1s));
        // A refusal frees the host within the round, so the next headset, 5 s later, is not
        // ignored.
        answer(PairingAnswer::Refused);
        host->progress(at + 2s, sink);
        (void)sink.take();
        // Below 100000 the code has at most five digits, so at least one leading zero must appear
        // in the log.
        if (headset.code < 100000) {
            std::string digits = std::to_string(headset.code);
            // Padded by hand rather than with the format function, so the check does not lean on
            // what it tests. A code of 4217 has four digits and gets two zeros: 004217.
            digits.insert(0, 6 - digits.size(), '0');
            const std::string expected = "pairing request from Quest 3 (127.0.0.1:40001), code " + digits;
            // The line break pins the end of the number, so a longer one that begins with the same
            // digits does not match.
            EXPECT_NE(log_text().find(expected + "\n"), std::string::npos) << expected;
            return;
        }
    }
    FAIL() << "no code below 100000 in 200 pairings";
}

TEST_F(PairingHostTest, DropForgetsThePairing) {
    control->open_pairing(t0);
    TestHeadset headset("Quest 3", loopback(40001));
    ASSERT_NO_FATAL_FAILURE(commit(headset, t0));
    host->drop();
    EXPECT_FALSE(host->has_pending());
    // The window is still open and the 90 s are far from over, so the silence is due to the drop
    // alone.
    host->on_pair_nonce(headset.nonce(), headset.address, t0 + 1s, sink);
    expect_silence();
}

}  // namespace

}  // namespace veilcast
