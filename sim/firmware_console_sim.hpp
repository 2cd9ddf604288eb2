// A board's firmware console on the master side of a pseudo-terminal: answers "appswver" with a
// version reply, switches to a YMODEM-1K receiver on "updateapp", stores the file it receives
// and prints the board's closing text. Fault knobs make it fail the way real boards do. The host
// under test opens PortPath() as an ordinary serial port.
//
// Self-contained (POSIX and the standard library only), with its own CRC, so that it checks the
// library instead of repeating it and can run next to the shared library in one process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::sim {

struct FirmwareConsoleConfig {
    // Printed in answer to "appswver"; nothing is answered when empty.
    std::string versionReply = "appswver: V1.0.3\r\nBoard: DB-7, HW Version = 2, ADC: ADS1256\r\n";
    // Printed right after "updateapp", before the first C (console text the sender must skip).
    std::string updateBanner = "Ready to receive firmware over YMODEM\r\n";
    // Printed after the end of the batch; after it the board "restarts" and answers "appswver"
    // with the received package's version.
    std::string closingText = "[I/OTA] firmware stored, verifying\r\nrt_fota fw partition ok\r\n";
    // Pause between the end of the batch and the closing text.
    std::chrono::milliseconds closingDelay{50};
    // C is repeated at this interval until the sender starts a file.
    std::chrono::milliseconds startInterval{200};
    // The receiver gives up (back to the console) after this much silence.
    std::chrono::milliseconds receiveTimeout{5000};
    // Receive from the start, without waiting for "updateapp" (for a plain YMODEM sender).
    bool startInYModem = false;
    // Answer the first EOT with NAK, as classic receivers do.
    bool nakFirstEot = false;

    // ---- fault knobs ----
    bool neverSendC = false;          // "updateapp" is taken, but the receiver never starts
    bool nakEveryPacket = false;      // every data packet is refused with NAK
    int cancelAfterPackets = -1;      // CAN CAN instead of the ACK of this data packet (0: of the header)
    std::string cancelText;           // printed right after that CAN CAN
    std::string rejectionLine;        // printed after the batch instead of the closing text
    int hangUpAfterPackets = -1;      // the "cable is pulled" after this many data packets
    bool dropFinalAck = false;        // the empty header that ends the batch is never acknowledged
    bool hangUpAtBatchEnd = false;    // the cable is pulled when the empty header arrives
    bool hangUpAfterClosing = false;  // the cable is pulled right after the closing text
    bool nakEverything = false;       // every packet, the file header included, is refused with NAK
    bool hangUpOnQuery = false;       // the cable is pulled when "appswver" arrives

    // A board that floods its console: `floodText` is written again and again, as fast as the
    // terminal takes it, from the given point on until the simulator stops (input is still read).
    enum class FloodAt { Never, Query, Start, Listening };
    FloodAt floodAt = FloodAt::Never;  // Query: instead of the version reply; Start: instead of the
                                       // first C; Listening: instead of the closing text
    std::string floodText = "[D/OTA] waiting for data, buffer 0x20001000 ready\r\n";
};

class FirmwareConsoleSim {
public:
    explicit FirmwareConsoleSim(FirmwareConsoleConfig config = {});
    ~FirmwareConsoleSim();
    FirmwareConsoleSim(const FirmwareConsoleSim&) = delete;
    FirmwareConsoleSim& operator=(const FirmwareConsoleSim&) = delete;

    // The slave side's path, to be opened by the host as its serial port.
    const std::string& PortPath() const noexcept { return slavePath_; }

    // What happened so far.
    std::vector<std::string> Commands() const;  // console commands recognised
    std::vector<uint8_t> ReceivedFile() const;  // the file, cut to its announced length
    std::string AnnouncedName() const;
    int64_t AnnouncedLength() const;  // -1 until a header came
    int DataPacketsAccepted() const;
    int NaksSent() const;
    bool BatchEnded() const;  // the empty header that ends the batch came
    bool HungUp() const;
    // When the first byte of the file's header packet arrived and when the empty header that
    // ends the batch did (a default time point until then): the transfer as the receiver saw it.
    std::chrono::steady_clock::time_point FirstPacketAt() const;
    std::chrono::steady_clock::time_point BatchEndedAt() const;
    std::vector<uint8_t> AllReceived() const;  // every byte the host sent, in order

    // Waits until the batch ended or `timeout` passed; returns BatchEnded().
    bool WaitForBatchEnd(std::chrono::milliseconds timeout) const;
    // Waits until `count` bytes in a row equal to `byte` were received, or `timeout` passed.
    bool WaitForRun(uint8_t byte, int count, std::chrono::milliseconds timeout) const;

    // CRC-16/XMODEM, an independent implementation (bitwise).
    static uint16_t Crc16(const uint8_t* data, std::size_t size);

private:
    enum class ReadResult { Byte, Timeout, Stopped, Gone };

    void Run();
    void Console();
    void Receive();
    void Restart();
    // Up to `max` bytes that are waiting (at least one unless the result is not Byte).
    ReadResult ReadSome(uint8_t* out, std::size_t max, std::size_t& got, std::chrono::milliseconds timeout);
    ReadResult ReadByte(uint8_t& value, std::chrono::milliseconds timeout);
    bool ReadExact(uint8_t* out, std::size_t count, std::chrono::milliseconds timeout);
    void Send(const std::string& text);
    void SendByte(uint8_t byte);
    void HangUp();
    void Flood();

    FirmwareConsoleConfig config_;
    std::string slavePath_;
    int master_ = -1;
    int slaveHold_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    bool stopping_ = false;  // only touched by the worker after the wake-up

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<std::string> commands_;
    std::vector<uint8_t> file_;
    std::string announcedName_;
    int64_t announcedLength_ = -1;
    int packets_ = 0;
    int naks_ = 0;
    bool batchEnded_ = false;
    bool hungUp_ = false;
    std::chrono::steady_clock::time_point firstPacketAt_{};
    std::chrono::steady_clock::time_point batchEndedAt_{};
    std::vector<uint8_t> received_;

    std::thread worker_;
};

}  // namespace corvane::sim
