/*
 * Sends video, parity, audio, rumble, status and pointer shapes through an Endpoint over real
 * loopback UDP and checks the plaintext and counters that arrive. The fixture gives the endpoint's
 * peer a sealing cipher and keeps a matching opener, so each test sends first and then drains the
 * receiver with receive_all(). Small parsers then split video and parity plaintexts into fields.
 * The peer's address, cipher and serial are shared with the send functions and are changed only
 * under the peer lock. The last tests check fragment counts and pacing arithmetic without a
 * socket.
 */
#include "net/send_path.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <limits>
#include <memory>
#include <vector>

namespace veilcast {

namespace {

// The endpoint's cipher and the opener are both built from this key and the same nonce prefix; a
// difference in either would leave every datagram unopenable.
constexpr std::array<std::uint8_t, 32> kKey = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA,
                                               0xCB, 0xDC, 0xED, 0xFE, 0x0F, 0x01, 0x12, 0x23, 0x34, 0x45, 0x56,
                                               0x67, 0x78, 0x89, 0x9A, 0xAB, 0xBC, 0xCD, 0xDE, 0xEF, 0xF0};

// One datagram after decryption. The counter is what the opener reports right after opening it,
// and wire_size is the whole datagram, 25 bytes more than the plaintext.
struct Opened {
    std::uint8_t type = 0;
    std::uint64_t counter = 0;
    std::size_t wire_size = 0;
    Bytes plaintext;
};

// Sets no port. Both sockets are bound from this same value, so connect() must ask the receiver
// for the address it really got.
SocketAddress loopback() {
    SocketAddress address;
    address.ip = IpAddress::v4(127, 0, 0, 1);
    return address;
}

// The i / 251 term keeps the pattern from simply repeating every 256 bytes. Byte 0 is 0 while byte
// 1200 is 16 + 4 = 20, so a fragment cut at the wrong offset or swapped with its neighbour does
// not compare equal.
Bytes frame_bytes(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + i / 251) & 0xFF);
    return bytes;
}

// The headset's side of a session on loopback: the host's Endpoint sends to `receiver`, which
// opens every datagram with the matching host-to-headset cipher.
class MediaSend : public ::testing::Test {
protected:
    // The receiver and the endpoint must exist before connect(), which reads the address of the
    // one and fills in the peer of the other.
    void SetUp() override {
        auto receiver = UdpSocket::bind(loopback());
        ASSERT_TRUE(receiver.ok());
        receiver_ = std::make_unique<UdpSocket>(std::move(receiver).value());
        auto sender = UdpSocket::bind(loopback());
        ASSERT_TRUE(sender.ok());
        endpoint_ = std::make_unique<Endpoint>(std::move(sender).value());
        auto opener = SessionCipher::create(kKey, kHostToHeadsetNoncePrefix);
        ASSERT_TRUE(opener.ok());
        opener_ = std::make_unique<SessionCipher>(std::move(opener).value());
        connect();
    }

    // Installs a new cipher, so the first datagram of each test carries counter 1. The lock covers
    // address and cipher together, so that a sender never sees one without the other.
    void connect() {
        auto cipher = SessionCipher::create(kKey, kHostToHeadsetNoncePrefix);
        ASSERT_TRUE(cipher.ok());
        MutexLock lock(endpoint_->peer_lock());
        endpoint_->peer().address = receiver_->local_address().value();
        endpoint_->peer().cipher = std::move(cipher).value();
    }

    // Every datagram until the socket stays quiet for one receive time-out.
    std::vector<Opened> receive_all() {
        // The opener keeps its counter between calls, so a second receive_all() in a test goes on
        // from the first.
        std::vector<Opened> out;
        std::array<std::uint8_t, 1500> datagram{};
        std::array<std::uint8_t, 1500> plaintext{};
        // Both buffers are reused in each round. They are larger than the biggest datagram
        // expected here, a parity datagram of 1239 bytes.
        while (const auto received = receiver_->receive(datagram)) {
            const ByteView bytes(datagram.data(), received->length);
            const auto opened = opener_->open(bytes, plaintext);
            // A datagram that does not open fails the test but is skipped, so the later ones are
            // still collected. The check is an EXPECT because ASSERT cannot be used in a function
            // that returns a value.
            EXPECT_TRUE(opened.ok()) << "datagram " << out.size() << " does not open";
            if (!opened) continue;
            // The plaintext is copied out because the next round overwrites the buffer. Only the
            // opened length is taken; the rest may hold bytes of an earlier datagram.
            out.push_back(
                Opened{opened->type, opener_->counter(), received->length,
                       Bytes(plaintext.begin(), plaintext.begin() + static_cast<std::ptrdiff_t>(opened->length))});
        }
        return out;
    }

    // Held by pointer because SetUp() can build them only once the bind and create results are
    // known to be good.
    std::unique_ptr<UdpSocket> receiver_;
    std::unique_ptr<Endpoint> endpoint_;
    std::unique_ptr<SessionCipher> opener_;
};

struct Video {
    std::uint32_t frame = 0;
    std::uint16_t index = 0;
    std::uint16_t count = 0;
    std::uint8_t flags = 0;
    Bytes payload;
};
// Splits off the 9-byte little-endian header: frame at 0, index at 4, count at 6, flags at 8. It
// expects at least one payload byte, so the empty-frame test reads its header directly instead.
Video parse_video(const Opened& d) {
    EXPECT_EQ(d.type, kTypeVideo);
    EXPECT_GE(d.plaintext.size(), 10u);
    const std::uint8_t* p = d.plaintext.data();
    return Video{load_u32le(p), load_u16le(p + 4), load_u16le(p + 6), p[8],
                 Bytes(d.plaintext.begin() + 9, d.plaintext.end())};
}

struct Fec {
    std::uint32_t frame = 0;
    std::uint16_t group = 0;
    std::uint16_t groups = 0;
    std::uint16_t count = 0;
    std::uint16_t length_xor = 0;
    std::uint16_t reserved = 0;
    Bytes parity;
};
// The header takes 14 bytes and the parity the remaining 1200, whatever the fragment lengths were.
// The true lengths survive only in length_xor.
Fec parse_fec(const Opened& d) {
    EXPECT_EQ(d.type, kTypeFec);
    EXPECT_EQ(d.plaintext.size(), kFecSize);
    const std::uint8_t* p = d.plaintext.data();
    return Fec{load_u32le(p),
               load_u16le(p + 4),
               load_u16le(p + 6),
               load_u16le(p + 8),
               load_u16le(p + 10),
               load_u16le(p + 12),
               Bytes(d.plaintext.begin() + 14, d.plaintext.end())};
}

// Zero bytes leave an XOR unchanged, so a short fragment filled up this way counts in the parity
// exactly as its real bytes do.
Bytes padded(const Bytes& payload) {
    Bytes out(kMaxFragmentPayload, 0);
    std::copy(payload.begin(), payload.end(), out.begin());
    return out;
}

// What a headset does with one lost fragment of a group: XOR the parity with the others.
Bytes repair(const Fec& fec, const std::vector<const Video*>& others) {
    // XOR undoes itself, so removing every surviving member from the parity leaves the lost one.
    // The length comes back the same way: for fragments of 1200 and 1 bytes length_xor is 1201,
    // and 1201 ^ 1200 = 1 for the lost short one.
    Bytes payload = fec.parity;
    std::uint16_t length = fec.length_xor;
    for (const Video* other : others) {
        for (std::size_t i = 0; i < other->payload.size(); ++i) payload[i] ^= other->payload[i];
        length = static_cast<std::uint16_t>(length ^ other->payload.size());
    }
    // Cuts off the zero padding, which the parity alone cannot tell from real zero bytes at the
    // end of the payload.
    payload.resize(length);
    return payload;
}

// In a group of one there is nothing to combine, so the parity is a plain copy of the fragment and
// length_xor is its length.
TEST_F(MediaSend, OneFullFragmentAndItsParity) {
    const Bytes frame = frame_bytes(1200);
    send_frame(*endpoint_, 7, true, frame);
    const auto datagrams = receive_all();
    ASSERT_EQ(datagrams.size(), 2u);
    const Video video = parse_video(datagrams[0]);
    EXPECT_EQ(video.frame, 7u);
    EXPECT_EQ(video.index, 0);
    EXPECT_EQ(video.count, 1);
    EXPECT_EQ(video.flags, kVideoKeyFrame);
    EXPECT_EQ(video.payload, frame);
    EXPECT_EQ(datagrams[0].wire_size, 1234u);  // 9 + 1200 + 25

    const Fec fec = parse_fec(datagrams[1]);
    EXPECT_EQ(fec.frame, 7u);
    EXPECT_EQ(fec.group, 0);
    EXPECT_EQ(fec.groups, 1);
    EXPECT_EQ(fec.count, 1);
    EXPECT_EQ(fec.length_xor, 1200);
    EXPECT_EQ(fec.reserved, 0);
    EXPECT_EQ(fec.parity, frame);
    EXPECT_EQ(datagrams[1].wire_size, 1214u + 25);
    EXPECT_EQ(datagrams[0].counter, 1u);
    EXPECT_EQ(datagrams[1].counter, 2u);
}

// The second fragment holds a single byte, so the parity differs from the first fragment in byte 0
// only. The frame number close to the 32-bit maximum shows that all four bytes are carried.
TEST_F(MediaSend, ShortLastFragmentIsPaddedInTheParity) {
    const Bytes frame = frame_bytes(1201);
    send_frame(*endpoint_, 0xFFFFFFFE, false, frame);
    const auto datagrams = receive_all();
    ASSERT_EQ(datagrams.size(), 3u);
    const Video first = parse_video(datagrams[0]);
    const Video last = parse_video(datagrams[1]);
    EXPECT_EQ(first.payload.size(), 1200u);
    ASSERT_EQ(last.payload.size(), 1u);
    EXPECT_EQ(last.payload[0], frame[1200]);
    EXPECT_EQ(last.index, 1);
    EXPECT_EQ(last.count, 2);
    EXPECT_EQ(last.flags, 0);
    EXPECT_EQ(last.frame, 0xFFFFFFFEu);
    const Fec fec = parse_fec(datagrams[2]);
    EXPECT_EQ(fec.groups, 1);
    EXPECT_EQ(fec.count, 2);
    EXPECT_EQ(fec.length_xor, 1200 ^ 1);
    Bytes expected = padded(first.payload);
    expected[0] ^= frame[1200];
    EXPECT_EQ(fec.parity, expected);
}

// 29,317 bytes make 25 fragments, and at most ten per group gives three groups. Fragment i belongs
// to group i % 3, so up to three neighbours lost in a row fall into different groups and each can
// be repaired.
TEST_F(MediaSend, GroupsInterleaveAndRepairAnySingleLoss) {
    const Bytes frame = frame_bytes(24 * 1200 + 517);
    send_frame(*endpoint_, 42, true, frame);
    const auto datagrams = receive_all();
    ASSERT_EQ(datagrams.size(), 25u + 3u);
    // Counters without a gap also show the send order: all fragments first, then the parity of
    // groups 0, 1 and 2.
    for (std::size_t i = 0; i < datagrams.size(); ++i) EXPECT_EQ(datagrams[i].counter, i + 1);

    std::vector<Video> videos;
    for (std::size_t i = 0; i < 25; ++i) {
        videos.push_back(parse_video(datagrams[i]));
        EXPECT_EQ(videos.back().index, i);
        EXPECT_EQ(videos.back().count, 25);
        const std::size_t offset = i * 1200;
        const std::size_t size = std::min<std::size_t>(1200, frame.size() - offset);
        EXPECT_EQ(videos.back().payload, Bytes(frame.begin() + static_cast<std::ptrdiff_t>(offset),
                                               frame.begin() + static_cast<std::ptrdiff_t>(offset + size)));
    }
    // Group 0 holds fragments 0, 3, ... 24, which is nine; the other two groups hold eight each.
    const std::size_t expected_members[] = {9, 8, 8};
    for (std::uint16_t g = 0; g < 3; ++g) {
        SCOPED_TRACE(g);
        const Fec fec = parse_fec(datagrams[25 + g]);
        EXPECT_EQ(fec.frame, 42u);
        EXPECT_EQ(fec.group, g);
        EXPECT_EQ(fec.groups, 3);
        EXPECT_EQ(fec.count, 25);
        std::vector<const Video*> members;
        for (const Video& video : videos) {
            if (video.index % 3 == g) members.push_back(&video);
        }
        ASSERT_EQ(members.size(), expected_members[g]);
        // Each member is dropped in turn. Fragment 24, with 517 bytes, is the telling case: the
        // eight lengths of 1200 in its group cancel out, so length_xor is 517 and the repaired
        // payload must shrink to that.
        for (std::size_t lost = 0; lost < members.size(); ++lost) {
            std::vector<const Video*> others = members;
            others.erase(others.begin() + static_cast<std::ptrdiff_t>(lost));
            EXPECT_EQ(repair(fec, others), members[lost]->payload) << "lost fragment " << members[lost]->index;
        }
    }
}

// A frame without bytes still gets a count of 1 and its own parity, so the headset can tell that
// the frame was sent. The parity is all zeros because there was nothing to XOR.
TEST_F(MediaSend, EmptyFrameIsOneEmptyFragment) {
    send_frame(*endpoint_, 1, false, ByteView());
    const auto datagrams = receive_all();
    ASSERT_EQ(datagrams.size(), 2u);
    EXPECT_EQ(datagrams[0].plaintext.size(), kVideoHeaderSize);
    EXPECT_EQ(load_u16le(datagrams[0].plaintext.data() + 6), 1);
    const Fec fec = parse_fec(datagrams[1]);
    EXPECT_EQ(fec.length_xor, 0);
    EXPECT_EQ(fec.parity, Bytes(1200, 0));
}

TEST_F(MediaSend, SealErrorsSkipOnlyTheirDatagrams) {
    {
        // The block ends before send_frame(), which takes the peer lock itself.
        MutexLock lock(endpoint_->peer_lock());
        // Two more counters, then "counter exhausted" for the rest of the frame.
        endpoint_->peer().cipher->set_counter_for_test(std::numeric_limits<std::uint64_t>::max() - 2);
    }
    // Fragments 0 and 1 use the last two counter values, max - 1 and max. Fragment 2 and the
    // parity then fail to seal and are left out, and the counter never wraps to a value already
    // used with this key.
    send_frame(*endpoint_, 3, false, frame_bytes(3000));  // 3 VIDEO + 1 FEC
    const auto datagrams = receive_all();
    ASSERT_EQ(datagrams.size(), 2u);
    EXPECT_EQ(parse_video(datagrams[0]).index, 0);
    EXPECT_EQ(parse_video(datagrams[1]).index, 1);
    EXPECT_EQ(datagrams[1].counter, std::numeric_limits<std::uint64_t>::max());
}

// The count field has 16 bits, so 65536 fragments would read as 0. The whole frame is refused
// before anything is sealed, which the counter of the next frame proves.
TEST_F(MediaSend, FrameOfTooManyFragmentsIsNotSent) {
    const Bytes frame(kMaxFragments * kMaxFragmentPayload + 1, 0x5A);  // 65536 fragments
    send_frame(*endpoint_, 9, true, frame);
    EXPECT_TRUE(receive_all().empty());
    send_frame(*endpoint_, 10, true, frame_bytes(10));  // the cipher is untouched: counter 1
    const auto datagrams = receive_all();
    ASSERT_EQ(datagrams.size(), 2u);
    EXPECT_EQ(datagrams[0].counter, 1u);
}

// A paced frame holds the peer lock only while a batch is sealed and sent: other senders (sound,
// STATUS, rumble) get it during the pacing waits instead of after the whole frame.
TEST_F(MediaSend, OtherSendersGetThePeerLockDuringAPacedFrame) {
    // With headers and parity the frame is 100 × 1234 + 10 × 1239 bytes, about 1.09 million bits,
    // so sending takes long enough for the other thread to run in between.
    endpoint_->pacing_rate.store(kSendPathPacingFloor);  // 100 fragments: about 0.1 s on the wire
    std::atomic<bool> sending{true};
    std::atomic<int> taken{0};
    std::thread other([&] {
        while (sending.load()) {
            // try_lock() counts only moments when the lock is free at once. A blocking lock would
            // wait for the sender and hide how long it was held.
            if (endpoint_->peer_lock().try_lock()) {
                ++taken;
                endpoint_->peer_lock().unlock();
            }
            std::this_thread::yield();
        }
    });
    send_frame(*endpoint_, 1, true, frame_bytes(100 * kMaxFragmentPayload));
    // Read before the thread is told to stop, so that locks taken while it winds down are not
    // counted.
    const int during_frame = taken.load();
    sending = false;
    other.join();
    EXPECT_GT(during_frame, 0);
    EXPECT_EQ(receive_all().size(), 110u) << "all 100 fragments and 10 parity groups";
}

// A new session between two batches takes the rest of the frame with the old one: nothing more
// of it goes out, under either cipher.
TEST_F(MediaSend, AFrameWhosePeerChangesMidwayIsNotSentFurther) {
    endpoint_->pacing_rate.store(kSendPathPacingFloor);
    std::size_t first = 0;
    std::thread other([&] {
        // Once the first batch is out, the peer is replaced as a new HELLO would.
        std::array<std::uint8_t, 1500> datagram{};
        // This datagram is taken off the socket without being opened, so receive_all() will not
        // see it and it is added to the total by hand.
        if (receiver_->receive(datagram)) first = 1;
        MutexLock lock(endpoint_->peer_lock());
        // Only the serial changes. Address and cipher stay usable, so it must be the serial that
        // makes send_frame() give up the rest.
        ++endpoint_->peer().serial;
    });
    send_frame(*endpoint_, 1, true, frame_bytes(100 * kMaxFragmentPayload));
    other.join();
    // The plain variable can be read here because join() has ended the thread that wrote it.
    ASSERT_EQ(first, 1u);
    const std::size_t received = first + receive_all().size();
    EXPECT_LT(received, 110u);
}

TEST_F(MediaSend, NothingLeavesWithoutAPeer) {
    {
        MutexLock lock(endpoint_->peer_lock());
        endpoint_->peer().cipher.reset();  // an address alone is no session
    }
    const std::int16_t samples[240] = {};
    const Bytes image(4 * 4 * 4, 0xFF);
    // The first pass has an address but no cipher, the second has neither. The arguments are
    // otherwise valid, for example 4 × 4 × 4 = 64 image bytes, so the refusals come from the
    // missing session.
    for (int pass = 0; pass < 2; ++pass) {
        send_frame(*endpoint_, 1, true, frame_bytes(5000));
        EXPECT_FALSE(send_audio(*endpoint_, 0, 48000, samples, {}));
        send_rumble(*endpoint_, RumbleMessage{0, 255, 255});
        const std::uint8_t status[kStatusSize] = {};
        EXPECT_FALSE(send_protected(*endpoint_, kTypeStatus, status));
        EXPECT_FALSE(send_pointer_shape(*endpoint_, HeadsetPointerShape{1, 4, 4, 0, 0, image}));
        EXPECT_TRUE(receive_all().empty());
        MutexLock lock(endpoint_->peer_lock());
        endpoint_->peer().address.reset();
    }
}

// A chunk is 120 stereo frames of 16 bits, 480 bytes. With the 12-byte header a datagram has 492
// bytes, or 972 with redundancy. The first two chunks have nothing two back and go out alone.
TEST_F(MediaSend, AudioCarriesTheChunkTwoBackAsRedundancy) {
    constexpr std::size_t kFrames = 120;  // 48 kHz
    std::vector<std::vector<std::int16_t>> chunks;
    for (int k = 0; k < 6; ++k) {
        std::vector<std::int16_t> chunk(kFrames * 2);
        for (std::size_t s = 0; s < chunk.size(); ++s)
            chunk[s] = static_cast<std::int16_t>(k * 1000 - static_cast<int>(s));
        chunks.push_back(chunk);
    }
    for (std::uint32_t k = 0; k < 6; ++k) {
        const std::span<const std::int16_t> redundant =
            k >= 2 ? std::span<const std::int16_t>(chunks[k - 2]) : std::span<const std::int16_t>();
        EXPECT_TRUE(send_audio(*endpoint_, 100 + k, 48000, chunks[k], redundant));
    }
    const auto datagrams = receive_all();
    ASSERT_EQ(datagrams.size(), 6u);
    // Stops after one chunk, so reading from 12 does not run on into the redundant samples that
    // begin at 492.
    auto samples_at = [](const Bytes& plaintext, std::size_t from) {
        std::vector<std::int16_t> out;
        for (std::size_t i = from; i + 1 < plaintext.size() && out.size() < kFrames * 2; i += 2) {
            out.push_back(static_cast<std::int16_t>(load_u16le(plaintext.data() + i)));
        }
        return out;
    };
    for (std::size_t k = 0; k < 6; ++k) {
        SCOPED_TRACE(k);
        const Bytes& p = datagrams[k].plaintext;
        EXPECT_EQ(datagrams[k].type, kTypeAudio);
        ASSERT_EQ(p.size(), k < 2 ? 492u : 972u);
        EXPECT_EQ(load_u32le(p.data()), 100 + k);
        EXPECT_EQ(load_u32le(p.data() + 4), 48000u);
        EXPECT_EQ(p[8], 2);
        EXPECT_EQ(p[9], 16);
        // Gives the size of the main chunk in bytes, so a receiver finds the redundancy at 12 +
        // 480 = 492.
        EXPECT_EQ(load_u16le(p.data() + 10), 480);
        EXPECT_EQ(samples_at(p, 12), chunks[k]);
        if (k >= 2) {
            EXPECT_EQ(samples_at(p, 492), chunks[k - 2]);
        }
    }
    EXPECT_EQ(samples_at(datagrams[5].plaintext, 492), chunks[3]);
}

// This limit belongs to audio alone: a parity plaintext of 1214 bytes does go out. Main and
// redundant samples count together, and a chunk without samples is refused as well.
TEST_F(MediaSend, AudioPlaintextOverTheLimitIsNotSent) {
    const std::vector<std::int16_t> fits(598, 1);  // 12 + 1196 = 1208 bytes
    const std::vector<std::int16_t> over(300, 2);  // 12 + 600 + 600 = 1212 bytes
    EXPECT_TRUE(send_audio(*endpoint_, 0, 96000, std::span(fits).first(300), std::span(fits).last(298)));
    EXPECT_FALSE(send_audio(*endpoint_, 1, 96000, over, over));
    EXPECT_FALSE(send_audio(*endpoint_, 2, 48000, {}, {}));
    const auto datagrams = receive_all();
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_EQ(datagrams[0].plaintext.size(), 1208u);
    // 300 samples of 2 bytes: the length field covers the main chunk only, not the 596 redundant
    // bytes after it.
    EXPECT_EQ(load_u16le(datagrams[0].plaintext.data() + 10), 600);
}

// The status message uses up counter 1, so the three copies must carry 2, 3 and 4. Each copy is
// sealed anew rather than resent as the same datagram.
TEST_F(MediaSend, RumbleGoesOutThreeTimesWithConsecutiveCounters) {
    const std::uint8_t status[kStatusSize] = {1, 2, 3};
    ASSERT_TRUE(send_protected(*endpoint_, kTypeStatus, status));
    send_rumble(*endpoint_, RumbleMessage{2, 200, 17});
    const auto datagrams = receive_all();
    ASSERT_EQ(datagrams.size(), 4u);
    EXPECT_EQ(datagrams[0].type, kTypeStatus);
    EXPECT_EQ(datagrams[0].wire_size, 41u);
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(datagrams[i].type, kTypeRumble);
        EXPECT_EQ(datagrams[i].counter, i + 1);
        EXPECT_EQ(datagrams[i].plaintext, (Bytes{2, 200, 17}));
        EXPECT_EQ(datagrams[i].wire_size, 28u);
    }
}

// Values too large for their field must stop at its maximum. Cut to the low bits instead, 70000
// would arrive as 4464, 65536 as 0 and 300 as 44.
TEST_F(MediaSend, StatusCarriesTheStreamInfoClampedAndTheKeyAcknowledgement) {
    endpoint_->set_stream_info(StreamInfo{70000, 1080, 2560, 65536, 125, 300, Codec::Av1});
    endpoint_->key_ack = 0x01020304;
    ASSERT_TRUE(send_status(*endpoint_));
    const auto datagrams = receive_all();
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_EQ(datagrams[0].type, kTypeStatus);
    EXPECT_EQ(parse_status(datagrams[0].plaintext), (StatusMessage{65535, 1080, 255, 3, 0x01020304, 2560, 65535, 125}));
    // Without a peer nothing is built or sent.
    {
        MutexLock lock(endpoint_->peer_lock());
        endpoint_->peer().address.reset();
    }
    EXPECT_FALSE(send_status(*endpoint_));
    EXPECT_TRUE(receive_all().empty());
}

TEST_F(MediaSend, PointerShapeTravelsInPiecesThatRebuildTheImage) {
    Bytes image(20 * 20 * 4);  // 1600 bytes: pieces of 1200 and 400
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 3);
    ASSERT_TRUE(send_pointer_shape(*endpoint_, HeadsetPointerShape{77, 20, 20, 25, 4, image}));
    // 20 × 19 × 4 is 1520, not the 1600 bytes given. The call must fail before any piece is sent,
    // which the count of two datagrams below confirms.
    EXPECT_FALSE(send_pointer_shape(*endpoint_, HeadsetPointerShape{78, 20, 19, 0, 0, image}));  // wrong size
    const auto datagrams = receive_all();
    ASSERT_EQ(datagrams.size(), 2u);
    Bytes rebuilt(image.size(), 0);
    for (const Opened& d : datagrams) {
        EXPECT_EQ(d.type, kTypePointerShape);
        const auto piece = parse_pointer_shape(d.plaintext);
        ASSERT_TRUE(piece.has_value());
        EXPECT_EQ(piece->serial, 77u);
        EXPECT_EQ(piece->hot_x, 19);  // clamped to width − 1
        EXPECT_EQ(piece->hot_y, 4);
        EXPECT_EQ(piece->total_bytes, 1600u);
        // Each piece is placed by its own offset, so the image comes out right whatever order the
        // pieces arrive in.
        std::copy(piece->bytes.begin(), piece->bytes.end(), rebuilt.begin() + piece->offset);
    }
    EXPECT_EQ(datagrams[0].wire_size, 20u + 1200 + 25);
    EXPECT_EQ(datagrams[1].wire_size, 20u + 400 + 25);
    EXPECT_EQ(rebuilt, image);
}

// ---- Pure arithmetic --------------------------------------------------------------------------

TEST(MediaLayout, FragmentAndGroupCounts) {
    struct Case {
        std::size_t bytes;
        std::size_t fragments;
        std::size_t groups;
    };
    // Fragments are the bytes divided by 1200, rounded up, but at least one; groups are the
    // fragments divided by ten, rounded up. So 83,334 bytes need 69.4, hence 70 fragments and 7
    // groups. The last row shows that fragment_count() does not cap its result: refusing such a
    // frame is left to send_frame().
    const Case cases[] = {
        {0, 1, 1},
        {1, 1, 1},
        {1200, 1, 1},
        {1201, 2, 1},
        {12000, 10, 1},
        {12001, 11, 2},
        {25 * 1200, 25, 3},
        {83334, 70, 7},
        {65535 * 1200, 65535, 6554},
        {65535 * 1200 + 1, 65536, 6554},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(fragment_count(c.bytes), c.fragments);
        EXPECT_EQ(parity_group_count(c.fragments), c.groups);
    }
}

TEST(MediaPacing, MayContinueOnceTheBitsHadTimeToLeave) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t elapsed_ns;
        std::uint64_t bits;
        std::uint64_t rate;
        bool allowed;
    };
    // Sending may go on once elapsed_ns × rate reaches bits × 10⁹, equality included. For 9872
    // bits at 500 Mbit/s both sides are 9.872 × 10¹² at 19,744 ns, and one nanosecond less or one
    // bit more fails. The large rows need products wider than 64 bits. Rate 0 is a case of its
    // own, since the comparison alone would block forever.
    const Case cases[] = {
        {0, 0, 500'000'000, true},  // the first check at count 0 before any bits
        {0, 1, 500'000'000, false},
        {19'744, 8 * 1234, 500'000'000, true},  // 9872 bits at 500 Mbit/s = 19 744 ns
        {19'743, 8 * 1234, 500'000'000, false},
        {19'744, 8 * 1234 + 1, 500'000'000, false},
        {987'200, 8 * 1234, 10'000'000, true},  // the 10 Mbit/s floor: 987.2 µs
        {987'199, 8 * 1234, 10'000'000, false},
        {1'200'000, 12'000, 10'000'000, true},
        {1'199'999, 12'000, 10'000'000, false},
        {100'000'000'000'000, 1'000'000'000'000, 10'000'000, true},  // bits·10⁹ beyond 64 bits
        {99'999'999'999'999, 1'000'000'000'000, 10'000'000, false},
        {1, 1, kMax, true},
        {0, 1, kMax, false},
        {999'999'999, kMax, kMax, false},  // both products far beyond 64 bits: 1 s
        {1'000'000'000, kMax, kMax, true},
        {kMax, kMax / 1'000'000'000, kMax, true},
        {0, 123, 0, true},  // no rate: never held back
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.elapsed_ns << " ns, " << c.bits << " bits, " << c.rate);
        EXPECT_EQ(pacing_allows(c.elapsed_ns, c.bits, c.rate), c.allowed);
    }
}

// The floor matters most for a stored 0: pacing_allows() takes rate 0 as no pacing at all, while
// here it becomes the slowest rate, 10 Mbit/s. Rates above the floor pass unchanged.
TEST(MediaPacing, StoredRateHasAFloor) {
    EXPECT_EQ(effective_pacing_rate(0), 10'000'000u);
    EXPECT_EQ(effective_pacing_rate(9'999'999), 10'000'000u);
    EXPECT_EQ(effective_pacing_rate(200'000'000), 200'000'000u);
    EXPECT_EQ(effective_pacing_rate(kInitialPacingRate), 500'000'000u);
}

}  // namespace

}  // namespace veilcast
