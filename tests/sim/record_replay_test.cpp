// The proxy's recording and the replay device: bytes relayed unchanged with the secrets kept out
// of the file, and a recording answered the way it was recorded.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "sim/raw_port.hpp"
#include "sim/recording.hpp"
#include "sim/replay_device.hpp"
#include "sim/serial_proxy.hpp"
#include "sim/vx640_simulator.hpp"

namespace corvane::sim::test {
namespace {

const Bytes kAck = H("01 A6 80 5A");

Bytes UnlockFrame(const std::string& phrase) {
    Bytes body = H("01 A6 00 1F 00 00 00 11");
    Bytes field(17, 0);
    std::copy_n(phrase.begin(), std::min<std::size_t>(phrase.size(), 17), field.begin());
    body.insert(body.end(), field.begin(), field.end());
    return wire::WithCrc(body);
}

class TempFile {
public:
    TempFile() {
        char name[] = "/tmp/corvane-recording-XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd >= 0) ::close(fd);
        path_ = name;
    }
    ~TempFile() { ::unlink(path_.c_str()); }
    const std::string& Path() const { return path_; }
    std::string Text() const {
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void Write(const std::string& text) const { std::ofstream(path_) << text; }

private:
    std::string path_;
};

std::string HexOf(const std::string& text) { return wire::Hex(Bytes(text.begin(), text.end())); }

TEST(SerialProxy, RelaysBothWaysAndRecordsTheConversationWithoutTheSecret) {
    Vx640Options o;
    o.exposureTimeScale = 0;
    Vx640Simulator device(o);
    device.Start();
    TempFile file;
    SerialProxy proxy({device.PortPath(), 115200, file.Path(), {}});
    proxy.Start();
    const Bytes read = F("01 A5 00 12 00 00");
    Bytes reply;
    {
        RawPort host(proxy.PortPath());
        reply = host.Exchange(read, 12);
        ASSERT_TRUE(device.WaitForRequests(1, 2000ms));
        EXPECT_EQ(device.Requests().at(0).bytes, read);
        EXPECT_EQ(reply, device.Requests().at(0).reply);
        // The device accepts the pass phrase: the relay passed it on unchanged.
        EXPECT_EQ(host.Exchange(UnlockFrame("corvane-sim"), kAck.size()), kAck);
    }
    proxy.Stop();
    EXPECT_EQ(proxy.BytesToDevice(), read.size() + UnlockFrame("corvane-sim").size());
    EXPECT_EQ(proxy.BytesToHost(), reply.size() + kAck.size());

    const std::string text = file.Text();
    EXPECT_EQ(text.rfind("# corvane-sim recording 1\n", 0), 0u) << text;
    EXPECT_EQ(text.find(HexOf("corvane")), std::string::npos) << text;
    const auto bursts = ReadRecording(file.Path());
    ASSERT_EQ(bursts.size(), 4u) << text;
    using D = Burst::Direction;
    EXPECT_EQ(bursts[0].direction, D::ToDevice);
    EXPECT_EQ(bursts[0].bytes, read);
    EXPECT_EQ(bursts[1].direction, D::ToHost);
    EXPECT_EQ(bursts[1].bytes, reply);
    EXPECT_EQ(bursts[3].bytes, kAck);
    // The unlock request: header kept, the 17-byte field and the CRC (which would give part of it
    // away) hidden.
    const Burst& unlock = bursts[2];
    ASSERT_EQ(unlock.bytes.size(), 27u);
    for (std::size_t i = 0; i < unlock.bytes.size(); ++i) EXPECT_EQ(unlock.Hidden(i), i >= 8) << i;
    EXPECT_EQ(Bytes(unlock.bytes.begin(), unlock.bytes.begin() + 8), H("01 A6 00 1F 00 00 00 11"));
    for (std::size_t i = 1; i < bursts.size(); ++i) EXPECT_GE(bursts[i].offset, bursts[i - 1].offset);
}

// A recording as the proxy would write it, built from bursts.
struct Fixture {
    std::vector<Burst> bursts;
    void Add(Burst::Direction d, int ms, const Bytes& bytes) {
        Burst b;
        b.direction = d;
        b.offset = std::chrono::milliseconds(ms);
        b.bytes = bytes;
        if (d == Burst::Direction::ToDevice) HideSecrets(b);
        bursts.push_back(b);
    }
    void Ask(int ms, const Bytes& bytes) { Add(Burst::Direction::ToDevice, ms, bytes); }
    void Answer(int ms, const Bytes& bytes) { Add(Burst::Direction::ToHost, ms, bytes); }
    std::string Text() const {
        std::string text = "# corvane-sim recording 1\n";
        for (const auto& b : bursts) text += FormatBurst(b) + "\n";
        return text;
    }
};

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(ReplayDevice, AnswersLikeTheRecordingAndReportsWhatItCannotAnswer) {
    Fixture f;
    f.Ask(0, F("01 A5 00 00 00 00"));
    f.Answer(60, ReadResponse(1, 0x00, H("00 00 4E 20")));
    f.Ask(100, F("01 A5 00 03 00 00"));
    f.Answer(101, ReadResponse(1, 0x03, H("00 FD")));
    f.Ask(200, F("01 A5 00 03 00 00"));
    f.Answer(201, ReadResponse(1, 0x03, H("00 FE")));
    f.Ask(300, F("01 A6 00 00 00 00 00 04 00 00 4E 20"));
    f.Answer(302, kAck);
    f.Ask(400, UnlockFrame("the-recorded-one"));
    f.Answer(401, kAck);
    f.Ask(500, Text("appswver\r\n"));
    f.Answer(510, Text("appswver: V1.0.3\r\n"));
    f.Answer(560, Text("Board: DB-7\r\n"));
    TempFile file;
    file.Write(f.Text());
    ASSERT_EQ(ReadRecording(file.Path()).size(), f.bursts.size());
    EXPECT_NE(file.Text().find("> 0.400000 01 A6 00 1F 00 00 00 11 -- --"), std::string::npos) << file.Text();

    ReplayDevice replay(ReadRecording(file.Path()));
    replay.Start();
    RawPort host(replay.PortPath());
    // Each request and the answer it must get (read up to the answer's length).
    auto ask = [&host](const Bytes& request, const Bytes& expected) {
        EXPECT_EQ(host.Exchange(request, expected.size()), expected) << wire::Hex(request);
    };
    const Bytes time = ReadResponse(1, 0x00, H("00 00 4E 20"));
    const Bytes fd = ReadResponse(1, 0x03, H("00 FD")), fe = ReadResponse(1, 0x03, H("00 FE"));

    // Exact bytes, with the recorded delay before the answer.
    const auto asked = std::chrono::steady_clock::now();
    ask(F("01 A5 00 00 00 00"), time);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 55ms);
    // Another address: the same answer, readdressed, with its CRC.
    ask(F("07 A5 00 00 00 00"), ReadResponse(7, 0x00, H("00 00 4E 20")));
    // A repeated request gets the recorded answers in order, then the last one again.
    ask(F("01 A5 00 03 00 00"), fd);
    ask(F("01 A5 00 03 00 00"), fe);
    ask(F("01 A5 00 03 00 00"), fe);
    // A write of another value: matched by command and item.
    ask(F("01 A6 00 00 00 00 00 04 00 00 13 88"), kAck);
    // The recording does not hold the pass phrase; any unlock of that form matches.
    ask(UnlockFrame("another"), kAck);
    // Text: both recorded bursts.
    host.Write(Text("appswver\r\n"));
    const Bytes console = host.ReadQuiet(200ms);
    EXPECT_EQ(std::string(console.begin(), console.end()), "appswver: V1.0.3\r\nBoard: DB-7\r\n");
    // Nothing recorded for this item.
    const Bytes unknown = F("01 A5 00 42 00 00");
    EXPECT_TRUE(host.Exchange(unknown, 1, 300ms).empty());

    const ReplayStats stats = replay.Stats();
    EXPECT_EQ(stats.exact, 6u);
    EXPECT_EQ(stats.byCommand, 2u);
    ASSERT_EQ(stats.unmatched.size(), 1u);
    EXPECT_EQ(stats.unmatched[0], unknown);
    EXPECT_EQ(replay.Kind(), "VX640");
}

TEST(Recording, MalformedLinesAreRefusedWithTheirLineNumber) {
    const std::pair<const char*, const char*> cases[] = {
        {"> 0.000000 01 A5\n= 0.1 00\n", ":2: a line starts with > or <"},
        {"> 0.000000 01 A5\n< 0.1 0G\n", ":2: bad byte '0G'"},
        {"> 0.000000 01 A5\n< 1,5 00\n", ":2: bad time offset"},
        {"> 1.000000 01 A5\n< 0.5 00\n", ":2: time offsets must not decrease"},
        {"# only a comment\n> 0.0\n", ":2: a line holds at least one byte"},
        // Bytes of the file reach the message escaped (it goes to a terminal).
        {"> 0.000000 01 A5\n< 0.1 \x1b]0;x\x07\n", ":2: bad byte '\\x1B]0;x\\x07'"},
    };
    for (const auto& [text, expected] : cases) {
        TempFile file;
        file.Write(text);
        try {
            ReadRecording(file.Path());
            ADD_FAILURE() << "accepted: " << text;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
        }
    }
    // A "file" without line ends is refused at a line's cap, not held in memory.
    EXPECT_THROW(ReadRecording("/dev/zero"), std::runtime_error);
    TempFile none;
    none.Write("# nothing but comments\n< 0.0 01\n");
    EXPECT_THROW(ReplayDevice(ReadRecording(none.Path())), std::runtime_error);
}

// The unlock request however it reaches the proxy: whole, split by a pause longer than a burst
// may wait, split inside its header, or with a device byte in the middle. The recording keeps the
// header and never a byte of the field or its CRC.
TEST(SerialProxy, TheUnlockDataStaysOutOfTheRecordingHoweverTheRequestArrives) {
    const Bytes unlock = UnlockFrame("SECRETPHRASE!");
    struct Case {
        const char* name;
        std::size_t split;  // bytes sent before the interruption
        bool pause;         // a pause over a second
        bool deviceByte;    // the device sends a byte in between
    };
    const Case cases[] = {
        {"whole", unlock.size(), false, false},        {"pause in the field", 12, true, false},
        {"pause in the header", 5, true, false},       {"device byte in the field", 12, false, true},
        {"device byte in the header", 3, false, true},
    };
    for (const auto& c : cases) {
        // The "real port" is a pseudo-terminal whose other side this test plays as the device.
        VirtualPort device = OpenVirtualPort();
        TempFile file;
        SerialProxy proxy({device.path, 115200, file.Path(), {}});
        proxy.Start();
        {
            RawPort host(proxy.PortPath());
            host.Write(Bytes(unlock.begin(), unlock.begin() + static_cast<std::ptrdiff_t>(c.split)));
            if (c.pause) std::this_thread::sleep_for(1200ms);
            if (c.deviceByte) {
                const uint8_t byte = 0x55;
                ASSERT_EQ(::write(device.master, &byte, 1), 1);
                EXPECT_EQ(host.Read(1), Bytes{0x55}) << c.name;
            }
            host.Write(Bytes(unlock.begin() + static_cast<std::ptrdiff_t>(c.split), unlock.end()));
            std::this_thread::sleep_for(100ms);
        }
        proxy.Stop();
        CloseVirtualPort(device);

        Bytes shown;  // the host's bytes as the recording keeps them
        std::size_t hidden = 0;
        for (const auto& burst : ReadRecording(file.Path())) {
            if (burst.direction != Burst::Direction::ToDevice) continue;
            for (std::size_t i = 0; i < burst.bytes.size(); ++i) {
                if (burst.Hidden(i))
                    ++hidden;
                else
                    shown.push_back(burst.bytes[i]);
            }
        }
        EXPECT_EQ(shown, Bytes(unlock.begin(), unlock.begin() + 8)) << c.name << "\n" << file.Text();
        EXPECT_EQ(hidden, unlock.size() - 8) << c.name;
        EXPECT_EQ(file.Text().find(HexOf("ECRET")), std::string::npos) << c.name << "\n" << file.Text();
    }
}

// An unlock request the recording has no answer for, arriving in two pieces with a pause between
// them: neither piece shows the field or its CRC to the observer (which prints them).
TEST(ReplayDevice, UnmatchedPiecesOfAnUnlockRequestShowNoneOfItsData) {
    Fixture f;
    f.Ask(0, F("01 A5 00 00 00 00"));
    f.Answer(1, ReadResponse(1, 0x00, H("00 00 4E 20")));
    ReplayDevice replay(f.bursts);
    std::vector<UnmatchedRequest> seen;
    std::mutex mutex;
    replay.SetUnmatchedObserver([&](const UnmatchedRequest& r) {
        std::lock_guard lock(mutex);
        seen.push_back(r);
    });
    replay.Start();
    const Bytes unlock = UnlockFrame("SECRETPHRASE!");
    {
        RawPort host(replay.PortPath());
        host.Write(Bytes(unlock.begin(), unlock.begin() + 12));
        std::this_thread::sleep_for(300ms);  // past the replay's request gap
        host.Write(Bytes(unlock.begin() + 12, unlock.end()));
        std::this_thread::sleep_for(300ms);
    }
    replay.Stop();
    std::lock_guard lock(mutex);
    ASSERT_GE(seen.size(), 2u);
    Bytes shown;
    std::size_t hidden = 0;
    for (const auto& r : seen)
        for (std::size_t i = 0; i < r.start.size(); ++i) {
            if (i < r.hidden.size() && r.hidden[i]) {
                ++hidden;
                EXPECT_EQ(r.start[i], 0);
            } else {
                shown.push_back(r.start[i]);
            }
        }
    EXPECT_EQ(shown, Bytes(unlock.begin(), unlock.begin() + 8)) << wire::Hex(shown);
    EXPECT_EQ(hidden, unlock.size() - 8);
}

// A host that floods the replay with requests it has no answer for, and with one long burst:
// counted in full, kept and reported in part.
TEST(ReplayDevice, KeepsABoundedAccountOfUnmatchedRequests) {
    Fixture f;
    f.Ask(0, F("01 A5 00 00 00 00"));
    f.Answer(1, ReadResponse(1, 0x00, H("00 00 4E 20")));
    ReplayDevice replay(f.bursts);
    std::size_t observed = 0, largest = 0;
    replay.SetUnmatchedObserver([&](const UnmatchedRequest& r) {
        ++observed;
        largest = std::max(largest, r.start.size());
    });
    replay.Start();
    {
        RawPort host(replay.PortPath());
        Bytes flood;
        for (int i = 0; i < 300; ++i) {
            const Bytes frame = F("01 A5 00 42 00 00");
            flood.insert(flood.end(), frame.begin(), frame.end());
        }
        flood.insert(flood.end(), 1 << 20, 0xEE);
        for (std::size_t at = 0; at < flood.size();) {
            const ssize_t n = ::write(host.Fd(), flood.data() + at, std::min<std::size_t>(4096, flood.size() - at));
            if (n > 0) {
                at += static_cast<std::size_t>(n);
            } else {
                ASSERT_TRUE(n < 0 && errno == EAGAIN) << errno;
                pollfd room{host.Fd(), POLLOUT, 0};
                ASSERT_EQ(::poll(&room, 1, 5000), 1);
            }
        }
        std::this_thread::sleep_for(300ms);
    }
    replay.Stop();
    const ReplayStats stats = replay.Stats();
    EXPECT_GE(stats.unmatchedCount, 300u + 1u);  // every frame, and the burst in one or more pieces
    EXPECT_EQ(observed, stats.unmatchedCount);
    EXPECT_EQ(stats.unmatched.size(), kUnmatchedKept);
    for (const auto& kept : stats.unmatched) EXPECT_LE(kept.size(), kUnmatchedBytesKept);
    EXPECT_LE(largest, kUnmatchedBytesKept);
}

}  // namespace
}  // namespace corvane::sim::test
