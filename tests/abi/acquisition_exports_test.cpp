// The acquisition exports through the public header, against a simulated spectrometer: single
// and hardware-triggered shots into the caller's arrays, the continuous acquisition with its
// callback, stopping and cancelling it, and the settings that work while it runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "abi_support.hpp"
#include "corvane/corvane.h"
#include "road_test.h"
#include "sim_devices.hpp"

using namespace std::chrono_literals;
using abitest::BackgroundCall;
using abitest::LastError;
using abitest::ManagerScope;
using abitest::TextOf;
using corvane::sim::Fault;
using corvane::sim::Vx640Options;
using corvane::sim::Vx640Simulator;

namespace {

constexpr int kStart = 10;    // first pixel of the spectrum window the device is set to
constexpr int kLength = 100;  // pixels in that window

// Reads the system clock because the result is compared with a frame's timestamp_ms. Both sides
// are cut to whole milliseconds, so a capture may carry the same value as the reading before or
// after it, and the comparisons must allow equality.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One capture's output: the frame image (in a buffer larger than the structure) and three
// arrays, all filled with sentinels beforehand.
struct Capture {
    // Bytes claimed beyond the real structure. With the 184-byte FrameInfo the tests expect,
    // struct_size announces 200, so a library that filled the announced size instead of its own
    // would overwrite bytes 184 to 199.
    static constexpr size_t kSlack = 16;
    // Not zero, so that clearing the slack would be noticed as much as writing data there.
    static constexpr uint8_t kFill = 0xCD;
    // Negative, so it cannot pass for a raw sample of the 16-bit converter.
    static constexpr int32_t kSentinel = -12345;

    // The vectors get one element more than the capacity told to the library, and that last
    // element acts as a guard. Inside the initialiser list the name capacity means the parameter,
    // so it does not matter that the member of that name is declared, and therefore initialised,
    // last.
    explicit Capture(size_t capacity = 128)
        : raw(capacity + 1, kSentinel), values(capacity + 1, kSentinel), x(capacity + 1, -1.0), capacity(capacity) {
        std::memset(image, kFill, sizeof image);
        // Stored at offset 0 of the image, which works because struct_size is the first member and
        // four bytes wide. It must follow the fill, which would otherwise overwrite it.
        const uint32_t size = sizeof(FrameInfo) + kSlack;
        std::memcpy(image, &size, sizeof size);
    }
    // Points into image, so whatever the library writes through it lands in the bytes that Fields
    // and SlackUntouched look at. The pointer is good for as long as the Capture lives.
    FrameInfo* Info() { return reinterpret_cast<FrameInfo*>(image); }
    // Goes through the image bytes and the C reader, not through FrameInfo's members, so a member
    // that moved would show up as a wrong value. The result is a snapshot: take it after the call
    // under test.
    CFrameFields Fields() const {
        CFrameFields f;
        c99_read_frame(image, &f);
        return f;
    }
    bool SlackUntouched() const {
        return std::all_of(image + sizeof(FrameInfo), image + sizeof image, [](uint8_t b) { return b == kFill; });
    }
    // Passes the capacity without the guard element. Cancel 0 means no cancellation source. The
    // same Capture can be used again after a refused call, as the cancellation checks do; its
    // arrays and frame are then simply overwritten.
    int32_t Once(int64_t device, const Parameters& p, int64_t cancel = 0) {
        return VX640_ReadSpectraOnce(device, &p, cancel, Info(), raw.data(), values.data(), x.data(), capacity);
    }

    // Info() treats these bytes as a FrameInfo, which has 64-bit members, so a plain byte array
    // without the alignment would not do.
    alignas(8) unsigned char image[sizeof(FrameInfo) + kSlack];
    std::vector<int32_t> raw, values;
    std::vector<double> x;
    size_t capacity;
};

// What the spectrum callback saw.
struct Stream {
    // Filled in by StartStream before the run begins, because Record needs it to stop the device
    // from inside the callback.
    int64_t device = 0;
    // Counted from 1. The default 0 matches no spectrum, so the stream then runs until it is ended
    // from outside.
    size_t stopInsideAt = 0;  // call VX640_StopReading from inside the callback at this spectrum

    // Guards the four vectors below, which the callback fills while the test reads them. The tests
    // read problems and stopCodes directly, without the lock, and do so after the reading call has
    // returned, when no callback can run any more.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<FrameInfo> frames;
    std::vector<bool> plain;  // per spectrum: the values equal the raw samples
    std::vector<int32_t> stopCodes;
    // Faults noticed in the callback are collected here and asserted by the test once the run is
    // over.
    std::vector<std::string> problems;

    // Waits for a total since the start, not for n further spectra; callers wanting new ones add
    // to Count(). The predicate is checked first, so spectra that have already arrived count at
    // once, and false means the limit passed.
    bool WaitFrames(size_t n, std::chrono::seconds limit = 10s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return frames.size() >= n; });
    }
    // While the stream runs this can be out of date as soon as the lock is released, so tests that
    // use it as a baseline leave room for one more spectrum.
    size_t Count() {
        std::lock_guard lock(mutex);
        return frames.size();
    }
    // Hands out a copy, because the callback may append at any moment and a growing vector moves
    // its elements.
    std::vector<FrameInfo> Frames() {
        std::lock_guard lock(mutex);
        return frames;
    }
    // Has the same indexes as Frames(), since Record appends to both under one lock.
    std::vector<bool> Plain() {
        std::lock_guard lock(mutex);
        return plain;
    }
};

// Checks the spectrum without the lock, stores the findings under it, then stops the device if
// asked and wakes the waiters. The user pointer is the Stream, which must outlive the reading
// call.
void CORVANE_CALL Record(const FrameInfo* info, int32_t* raw, int32_t* values, double* x, void* user) {
    auto* s = static_cast<Stream*>(user);
    std::string problem;
    bool plain = true;
    // Comes first because the later branches read through these pointers. A null or bad frame
    // skips the sample loop and leaves plain true, so it shows up in problems and not in plain.
    if (info == nullptr || raw == nullptr || values == nullptr || x == nullptr) {
        problem = "null argument";
    } else if (info->struct_size != sizeof(FrameInfo) || info->sample_count <= 0) {
        problem = "bad frame";
    } else {
        for (int32_t i = 0; i < info->sample_count; ++i) {
            if (raw[i] != values[i]) plain = false;
            // Written as a negated greater-than so that a NaN is reported too: every comparison
            // with NaN is false, and x[i] <= x[i - 1] would let it through.
            if (i > 0 && !(x[i] > x[i - 1])) problem = "x values not increasing";
        }
    }
    bool stop = false;
    {
        // The block ends the lock before the stop below. Whether to stop is decided here, while
        // the count is still the one this spectrum produced.
        std::lock_guard lock(s->mutex);
        if (info) s->frames.push_back(*info);
        s->plain.push_back(plain);
        if (!problem.empty()) s->problems.push_back(problem);
        // Equality makes the stop happen once. With stopInsideAt 2, the second spectrum triggers
        // it; a third would not stop again but would be counted, and the test would see it.
        stop = s->stopInsideAt != 0 && s->frames.size() == s->stopInsideAt;
    }
    if (stop) {
        // Called without the mutex, so a stop that blocks does not also block the test thread in
        // WaitFrames or Count.
        const int32_t code = VX640_StopReading(s->device);
        std::lock_guard lock(s->mutex);
        s->stopCodes.push_back(code);
    }
    // Comes after the stop code is stored. Waiters check the frame count again under the lock, so
    // notifying without holding it loses nothing.
    s->changed.notify_all();
}

// Gives each test its own simulator and a fresh connection, which is why sequence numbers start at
// 1 in every test. Derived fixtures replace SetUp to start the device with other settings.
class AcquisitionExports : public ::testing::Test {
protected:
    void SetUp() override { StartDevice(); }

    // Sets up the simulator completely before connecting, so whatever the library reads while
    // connecting is already final. Without the window the device keeps its own range, from which
    // the full-spectrum test expects 2048 samples. The return type must stay void for the ASSERT
    // at the end.
    void StartDevice(std::vector<double> calibration = {}, bool window = true) {
        vx_.Start();
        if (window) {
            // Start 10 and length 100 select pixels 10 to 109.
            vx_.SetItemValue(0x4D, kStart, 2);
            vx_.SetItemValue(0x4E, kLength, 2);
        }
        // An empty list keeps the simulator's own calibration. Eight zeros are not empty, so they
        // do reach the device and make it uncalibrated.
        if (!calibration.empty()) vx_.SetCalibration(calibration);
        device_ = manager_.Connect(VX640NET_PROTOCOL_VX640, vx_.PortPath());
        // A fatal failure during SetUp makes the framework skip the test body, so no test runs
        // with handle 0.
        ASSERT_NE(device_, 0);
    }

    // A continuous acquisition on its own thread; a hang is undone by a stop.
    std::unique_ptr<BackgroundCall> StartStream(Stream& s, const Parameters& p, int64_t cancel = 0) {
        s.device = device_;
        // A local copy lets both lambdas capture the value and not the fixture.
        const int64_t device = device_;
        // VX640_ReadSpectra blocks until the run ends, hence the thread of its own. Parameters are
        // captured by value but the Stream by reference, so tests declare the Stream before the
        // returned call, which is then destroyed first.
        return std::make_unique<BackgroundCall>(
            [device, p, cancel, &s] { return VX640_ReadSpectra(device, &p, cancel, Record, &s); },
            [device] { VX640_StopReading(device); });
    }

    // Declared before manager_, so it is destroyed after it: the simulated device is still there
    // while the manager goes away.
    Vx640Simulator vx_;
    ManagerScope manager_;
    int64_t device_ = 0;
};

// Uses the library's own smoothing export as reference, so the comparison shows that a capture
// smooths like that export, not that the formula is right. A failure is reported and the
// zero-filled output returned, because ASSERT is not possible in a function with a result.
std::vector<int32_t> Smoothed(int32_t coefficient, const std::vector<int32_t>& values) {
    std::vector<int32_t> out(values.size());
    size_t count = 0;
    EXPECT_EQ(VX640_SmoothSpectrum(coefficient, values.data(), values.size(), out.data(), out.size(), &count),
              VX640NET_OK)
        << LastError();
    return out;
}

// Evaluates the polynomial at absolute pixel numbers: first 10 and count 100 give pixels 10 to
// 109. Starting at 0 would shift the whole axis. The export under test does the arithmetic, so
// results can be compared for exact equality.
std::vector<double> Wavelengths(const std::vector<double>& coefficients, int first, int count) {
    std::vector<double> pixels(count), out(count);
    for (int i = 0; i < count; ++i) pixels[i] = first + i;
    size_t n = 0;
    EXPECT_EQ(VX640_CalculateWavelengths(coefficients.data(), coefficients.size(), pixels.data(), pixels.size(),
                                         out.data(), out.size(), &n),
              VX640NET_OK)
        << LastError();
    return out;
}

// ---- single shots ----

TEST_F(AcquisitionExports, ReadSpectraOnceFillsTheFrameFieldByField) {
    Capture c;
    // Three different values, so that two swapped fields in the frame would show.
    const Parameters p{20000, 2, 1};
    const int64_t before = NowMs();
    ASSERT_EQ(c.Once(device_, p), VX640NET_OK) << LastError();
    const int64_t after = NowMs();

    const CFrameFields f = c.Fields();  // read at the documented offsets, from C
    EXPECT_EQ(f.struct_size, 184u);
    EXPECT_EQ(f.start_pixel, kStart);
    EXPECT_EQ(f.sequence, 1);
    EXPECT_GE(f.timestamp_ms, before);
    EXPECT_LE(f.timestamp_ms, after);
    EXPECT_EQ(f.integration_time, 20000);
    EXPECT_EQ(f.average_times, 2);
    EXPECT_EQ(f.smoothing_coefficient, 1);
    EXPECT_EQ(f.hardware_triggered, 0);
    EXPECT_EQ(f.wavelength_calibrated, 1);
    EXPECT_EQ(f.ad_resolution, 16);
    EXPECT_EQ(f.sample_count, kLength);
    EXPECT_STREQ(f.serial_number, "VX640SIM0001");
    // The serial number has 12 characters and its terminator sits at index 12, which the string
    // comparison covers. From 13 to 127 the field must be zero, so no leftover memory reaches the
    // caller.
    EXPECT_TRUE(std::all_of(f.serial_number + 13, f.serial_number + 128, [](char ch) { return ch == 0; }));
    EXPECT_TRUE(c.SlackUntouched()) << "bytes past the library's structure were written";

    // The samples as the device sent them, smoothed, and their wavelengths.
    const std::vector<uint32_t> sent = vx_.LastSamples();
    // Must stop the test on a mismatch, since the ranges below assume exactly this many samples.
    ASSERT_EQ(sent.size(), size_t(kLength));
    const std::vector<int32_t> raw(c.raw.begin(), c.raw.begin() + kLength);
    EXPECT_EQ(raw, std::vector<int32_t>(sent.begin(), sent.end()));
    // Smoothing is applied to the raw array just checked, which shows that raw itself is handed
    // over unsmoothed.
    EXPECT_EQ(std::vector<int32_t>(c.values.begin(), c.values.begin() + kLength), Smoothed(1, raw));
    EXPECT_EQ(std::vector<double>(c.x.begin(), c.x.begin() + kLength), Wavelengths(vx_.Calibration(), kStart, kLength));
    // Index 100 is the first element after the samples. The capacity is 128, so the library must
    // stop at the sample count and not fill up to the capacity.
    EXPECT_EQ(c.raw[kLength], Capture::kSentinel);
    EXPECT_EQ(c.values[kLength], Capture::kSentinel);
    EXPECT_EQ(c.x[kLength], -1.0);

    // The parameters were stored; the next capture has the next sequence number.
    Parameters stored{};
    ASSERT_EQ(VX640_GetAcquisitionParameters(device_, &stored), VX640NET_OK);
    EXPECT_EQ(stored.integration_time, 20000);
    EXPECT_EQ(stored.average_times, 2);
    EXPECT_EQ(stored.smoothing_coefficient, 1);
    Capture next;
    ASSERT_EQ(next.Once(device_, Parameters{10000, 1, 0}), VX640NET_OK) << LastError();
    EXPECT_EQ(next.Fields().sequence, 2);
    EXPECT_EQ(next.Fields().smoothing_coefficient, 0);
    // With coefficient 0 the values are an unchanged copy of the raw samples.
    EXPECT_EQ(std::vector<int32_t>(next.values.begin(), next.values.begin() + kLength),
              std::vector<int32_t>(next.raw.begin(), next.raw.begin() + kLength));
}

TEST_F(AcquisitionExports, HardwareTriggeredShotsReportNoParameters) {
    Capture c;
    ASSERT_EQ(
        VX640_ReadHardwareTriggerSpectra(device_, 0, c.Info(), c.raw.data(), c.values.data(), c.x.data(), c.capacity),
        VX640NET_OK)
        << LastError();
    CFrameFields f = c.Fields();
    EXPECT_EQ(f.hardware_triggered, 1);
    EXPECT_EQ(f.integration_time, 0);
    EXPECT_EQ(f.average_times, 0);
    EXPECT_EQ(f.smoothing_coefficient, 0);
    EXPECT_EQ(f.sequence, 1);
    EXPECT_EQ(f.sample_count, kLength);

    // A pattern value of 2 fails before any line is switched.
    std::array<int32_t, 16> pattern{};
    pattern[0] = 1;
    pattern[2] = 2;
    Capture bad;
    EXPECT_EQ(
        VX640_ReadHardwareTriggerSpectraWithOutputPulse(device_, pattern.data(), 20, 0, bad.Info(), bad.raw.data(),
                                                        bad.values.data(), bad.x.data(), bad.capacity),
        VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "必须提供 16 个值为 0 或 1 的 IO 状态。 (Parameter 'portsStatus')");
    EXPECT_TRUE(vx_.OutputLineHistory().empty());
    EXPECT_EQ(VX640_ReadHardwareTriggerSpectraWithOutputPulse(device_, nullptr, 20, 0, bad.Info(), bad.raw.data(),
                                                              bad.values.data(), bad.x.data(), bad.capacity),
              VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(
        VX640_ReadHardwareTriggerSpectraWithOutputPulse(device_, pattern.data(), -1, 0, bad.Info(), bad.raw.data(),
                                                        bad.values.data(), bad.x.data(), bad.capacity),
        VX640NET_INVALID_ARGUMENT);

    // Lines 0 and 2 on for the pulse, then all off, then the triggered spectrum.
    pattern[2] = 1;
    Capture pulsed;
    ASSERT_EQ(VX640_ReadHardwareTriggerSpectraWithOutputPulse(device_, pattern.data(), 20, 0, pulsed.Info(),
                                                              pulsed.raw.data(), pulsed.values.data(), pulsed.x.data(),
                                                              pulsed.capacity),
              VX640NET_OK)
        << LastError();
    f = pulsed.Fields();
    EXPECT_EQ(f.hardware_triggered, 1);
    // The first triggered shot was 1, so the refused calls in between used up no sequence number.
    EXPECT_EQ(f.sequence, 2);
    const auto history = vx_.OutputLineHistory();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].second, 0x0005);
    EXPECT_EQ(history[1].second, 0x0000);
}

TEST_F(AcquisitionExports, BufferAndArgumentFailures) {
    const Parameters p{10000, 1, 0};
    // A baseline taken after connecting, so the checks below do not depend on what the connection
    // itself may have counted.
    const uint64_t acquisitions = vx_.AcquisitionCount();

    // Missing arrays: the largest possible count is reported and nothing is acquired.
    struct Missing {
        // True means that array is passed, false that its pointer is null. The first row passes
        // all three with capacity 0, which counts as missing as well.
        bool raw, values, x;
        size_t capacity;
    };
    for (const Missing m :
         {Missing{true, true, true, 0}, Missing{false, true, true, 128}, Missing{true, false, true, 128},
          Missing{true, true, false, 128}, Missing{false, false, false, 0}}) {
        Capture c;
        EXPECT_EQ(VX640_ReadSpectraOnce(device_, &p, 0, c.Info(), m.raw ? c.raw.data() : nullptr,
                                        m.values ? c.values.data() : nullptr, m.x ? c.x.data() : nullptr, m.capacity),
                  VX640NET_BUFFER_ERROR);
        EXPECT_EQ(LastError(), "Provide all three sample arrays.");
        // Integer division gives 32767. No spectrum has been taken, so the library cannot know the
        // real length and reports a size that will do for any.
        EXPECT_EQ(c.Fields().sample_count, 65535 / 2);
    }
    EXPECT_EQ(vx_.AcquisitionCount(), acquisitions);

    // Too small: the frame is written, the arrays are not.
    Capture small(kLength - 1);
    // Capacity 99 for a window of 100 samples, short by one.
    EXPECT_EQ(small.Once(device_, p), VX640NET_BUFFER_ERROR);
    EXPECT_EQ(LastError(), "Spectrum exceeds capacity. No samples copied.");
    EXPECT_EQ(small.Fields().sample_count, kLength);
    // The shot was really taken although its samples were withheld, so it uses up sequence number
    // 1 and one acquisition on the device.
    EXPECT_EQ(small.Fields().sequence, 1);
    EXPECT_EQ(small.Fields().struct_size, 184u);
    EXPECT_TRUE(std::all_of(small.raw.begin(), small.raw.end(), [](int32_t v) { return v == Capture::kSentinel; }));
    EXPECT_TRUE(std::all_of(small.x.begin(), small.x.end(), [](double v) { return v == -1.0; }));

    Capture c;
    // One byte less than the structure is already refused; the frame is not filled in part.
    c.Info()->struct_size = sizeof(FrameInfo) - 1;
    EXPECT_EQ(c.Once(device_, p), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Initialize struct_size with sizeof(struct).");
    EXPECT_EQ(VX640_ReadSpectraOnce(device_, &p, 0, nullptr, c.raw.data(), c.values.data(), c.x.data(), 128),
              VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Missing output pointer.");
    Capture ok;
    EXPECT_EQ(VX640_ReadSpectraOnce(device_, nullptr, 0, ok.Info(), ok.raw.data(), ok.values.data(), ok.x.data(), 128),
              VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Missing output pointer.");

    // Cancellation: an already cancelled source ends the call before the device is asked; a
    // handle of another kind is no cancellation handle.
    int64_t cancel = 0;
    ASSERT_EQ(VX640Net_CancelCreate(&cancel), VX640NET_OK);
    // Requested before the capture starts, so the call finds the source already cancelled.
    ASSERT_EQ(VX640Net_CancelRequest(cancel), VX640NET_OK);
    EXPECT_EQ(ok.Once(device_, p, cancel), VX640NET_CANCELLED);
    EXPECT_EQ(LastError(), "The operation was canceled.");
    EXPECT_EQ(ok.Once(device_, p, manager_.Handle()), VX640NET_INVALID_HANDLE);
    EXPECT_EQ(VX640Net_CancelDestroy(cancel), VX640NET_OK);
    // The one acquisition is the capture that was too small. The wrong struct_size, the null
    // pointers, the cancelled source and the wrong handle all ended before the device was asked.
    EXPECT_EQ(vx_.AcquisitionCount(), acquisitions + 1);

    // Neither the failures nor the cancellation left the device busy.
    ASSERT_EQ(ok.Once(device_, p), VX640NET_OK) << LastError();
    // Follows the 1 of the small capture; the refused calls left no gap.
    EXPECT_EQ(ok.Fields().sequence, 2);
}

TEST_F(AcquisitionExports, AcquisitionFailuresPassThroughAndRequireANewConnection) {
    vx_.AddFault(Fault::Silence(), corvane::sim::kPersistent);
    Capture c;
    EXPECT_EQ(c.Once(device_, Parameters{1000, 1, 0}), VX640NET_TIMEOUT);
    // With the simulator answering again, the next failure can come only from the state the
    // library keeps after the time-out.
    vx_.ClearFaults();
    // A time-out leaves the device unidentified.
    EXPECT_EQ(c.Once(device_, Parameters{1000, 1, 0}), VX640NET_INVALID_STATE);
    EXPECT_EQ(LastError(), "设备尚未初始化或通信已失败，请重新初始化设备。");
}

class UncalibratedAcquisition : public AcquisitionExports {
protected:
    // Replaces the base SetUp and does not call it, so the simulator is started once, with all
    // eight coefficients zero.
    void SetUp() override { StartDevice({0, 0, 0, 0, 0, 0, 0, 0}); }
};

TEST_F(UncalibratedAcquisition, XValuesArePixelPositionsFromTheFirstPixel) {
    Capture c;
    ASSERT_EQ(c.Once(device_, Parameters{10000, 1, 0}), VX640NET_OK) << LastError();
    EXPECT_EQ(c.Fields().wavelength_calibrated, 0);
    EXPECT_EQ(c.Fields().start_pixel, kStart);
    // Expected values run from 10.0 to 109.0. ASSERT stops at the first mismatch, so a shifted
    // axis does not produce a hundred failures.
    for (int i = 0; i < kLength; ++i) ASSERT_EQ(c.x[i], double(kStart + i)) << i;
}

class FullSpectrumAcquisition : public AcquisitionExports {
protected:
    void SetUp() override { StartDevice({}, false); }
};

TEST_F(FullSpectrumAcquisition, ImageCorrectionSwitchedOnWhileRunningChangesThePublishedValues) {
    Stream s;
    auto run = StartStream(s, Parameters{10000, 1, 0});
    // Makes sure an uncorrected spectrum is recorded before the switch, as plain[0] is checked for
    // it later.
    ASSERT_TRUE(s.WaitFrames(1));
    ASSERT_EQ(VX640_SetImageCorrection(device_, 1), VX640NET_OK) << LastError();
    // If 3 spectra have arrived, index 3 may have been on its way during the switch and index 4 is
    // the first that must be corrected. Hence the wait for 3 + 2 = 5 and the check at atCorrection
    // + 1.
    const size_t atCorrection = s.Count();
    ASSERT_TRUE(s.WaitFrames(atCorrection + 2));
    EXPECT_EQ(VX640_StopReading(device_), VX640NET_OK);
    EXPECT_EQ(run->Result().code, VX640NET_OK);

    // Before: the values are the raw samples; after: the dark offset is taken off the values.
    const auto plain = s.Plain();
    EXPECT_TRUE(plain[0]);
    EXPECT_FALSE(plain[atCorrection + 1]);
    EXPECT_EQ(s.Frames()[atCorrection + 1].sample_count, 2048);
    // The streamed message is evaluated only when the check fails, and then problems is not empty,
    // so front() is valid.
    EXPECT_TRUE(s.problems.empty()) << s.problems.front();
}

// ---- settings ----

TEST_F(AcquisitionExports, SettingsAreNormalisedAndChecked) {
    // The exposure limits are taken from the sensor table, so the test keeps working if that entry
    // changes.
    VX640SensorInfo sensor{};
    sensor.struct_size = sizeof sensor;
    ASSERT_EQ(VX640_GetSensorByName("S11639-01", &sensor), VX640NET_OK);

    // Out-of-range settings are moved to the nearest limit and written back into p, not refused: 0
    // becomes the shortest exposure, 500 averages become 128, and -3 becomes 0.
    Parameters p{0, 500, -3};
    ASSERT_EQ(VX640_SetAcquisitionParameters(device_, &p), VX640NET_OK) << LastError();
    EXPECT_EQ(p.integration_time, sensor.min_exposure_us);
    EXPECT_EQ(p.average_times, 128);
    EXPECT_EQ(p.smoothing_coefficient, 0);
    Parameters q{};
    ASSERT_EQ(VX640_GetAcquisitionParameters(device_, &q), VX640NET_OK);
    EXPECT_EQ(std::memcmp(&p, &q, sizeof p), 0);
    // The other ends: 2^40 microseconds becomes the longest exposure, 0 averages become 1, and 11
    // becomes 10. The int64_t is needed because shifting a 32-bit 1 by 40 is undefined.
    p = Parameters{int64_t{1} << 40, 0, 11};
    ASSERT_EQ(VX640_SetAcquisitionParameters(device_, &p), VX640NET_OK);
    EXPECT_EQ(p.integration_time, sensor.max_exposure_us);
    EXPECT_EQ(p.average_times, 1);
    EXPECT_EQ(p.smoothing_coefficient, 10);
    EXPECT_EQ(VX640_SetAcquisitionParameters(device_, nullptr), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(VX640_GetAcquisitionParameters(device_, nullptr), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Missing output pointer.");

    EXPECT_EQ(VX640_SetImageCorrection(device_, 1), VX640NET_OK);
    EXPECT_EQ(VX640_SetImageCorrection(device_, 0), VX640NET_OK);
    // A flag must be exactly 0 or 1; other non-zero values are not taken as true.
    EXPECT_EQ(VX640_SetImageCorrection(device_, 2), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Expected 0 or 1.");

    int32_t interval = -1;
    ASSERT_EQ(VX640_GetSpectrumRequestInterval(device_, &interval), VX640NET_OK);
    EXPECT_EQ(interval, 5);
    // Both limits are accepted. The inner value comes last, so the check after the refused values
    // can tell an unchanged 250 from one moved to a limit.
    for (int32_t ms : {0, 10000, 250}) {
        ASSERT_EQ(VX640_SetSpectrumRequestInterval(device_, ms), VX640NET_OK) << ms;
        ASSERT_EQ(VX640_GetSpectrumRequestInterval(device_, &interval), VX640NET_OK);
        EXPECT_EQ(interval, ms);
    }
    for (int32_t ms : {-1, 10001}) {
        EXPECT_EQ(VX640_SetSpectrumRequestInterval(device_, ms), VX640NET_INVALID_ARGUMENT) << ms;
        EXPECT_EQ(LastError(), "光谱请求间隔必须在 0 到 10000 ms 之间。 (Parameter 'value')");
    }
    ASSERT_EQ(VX640_GetSpectrumRequestInterval(device_, &interval), VX640NET_OK);
    EXPECT_EQ(interval, 250);
    EXPECT_EQ(VX640_GetSpectrumRequestInterval(device_, nullptr), VX640NET_INVALID_ARGUMENT);

    // Stopping with nothing running succeeds at once.
    EXPECT_EQ(VX640_StopReading(device_), VX640NET_OK);
    EXPECT_EQ(VX640_StopReading(manager_.Handle()), VX640NET_INVALID_HANDLE);
}

// ---- continuous acquisition ----

TEST_F(AcquisitionExports, ReadSpectraNeedsACallbackAndParameters) {
    const Parameters p{10000, 1, 0};
    Stream s;
    // Called directly on the test thread, because a refused call must return without starting a
    // run.
    EXPECT_EQ(VX640_ReadSpectra(device_, &p, 0, nullptr, &s), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Missing spectrum callback.");
    EXPECT_EQ(VX640_ReadSpectra(device_, nullptr, 0, Record, &s), VX640NET_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "Missing output pointer.");
    EXPECT_EQ(s.Count(), 0u);
}

TEST_F(AcquisitionExports, StopFromAnotherThreadReturnsOnceTheRunHasEnded) {
    Stream s;
    auto run = StartStream(s, Parameters{10000, 1, 0});
    ASSERT_TRUE(s.WaitFrames(3)) << "no spectra arrived";
    EXPECT_EQ(VX640_StopReading(device_), VX640NET_OK) << LastError();
    // The acquisition has ended by now: no spectrum follows.
    const size_t atStop = s.Count();
    const auto result = run->Result();
    // The message comes with the result because the last-error text belongs to the thread that
    // made the call; LastError() here would read the test thread's.
    EXPECT_EQ(result.code, VX640NET_OK) << result.message;
    EXPECT_EQ(s.Count(), atStop);

    const auto frames = s.Frames();
    for (size_t i = 0; i < frames.size(); ++i) {
        // Neither gaps nor repeats: the first spectrum has number 1, the next 2, and so on.
        EXPECT_EQ(frames[i].sequence, int64_t(i + 1));
        EXPECT_EQ(frames[i].start_pixel, kStart);
        EXPECT_EQ(frames[i].sample_count, kLength);
        EXPECT_EQ(frames[i].integration_time, 10000);
        EXPECT_EQ(frames[i].hardware_triggered, 0);
        EXPECT_EQ(frames[i].wavelength_calibrated, 1);
        EXPECT_STREQ(frames[i].serial_number, "VX640SIM0001");
    }
    EXPECT_TRUE(s.problems.empty()) << s.problems.front();
    for (bool plain : s.Plain()) EXPECT_TRUE(plain) << "unsmoothed values differ from the raw samples";

    // The device is free again, and the sequence continues.
    Capture c;
    ASSERT_EQ(c.Once(device_, Parameters{10000, 1, 0}), VX640NET_OK) << LastError();
    EXPECT_EQ(c.Fields().sequence, int64_t(frames.size() + 1));
}

TEST_F(AcquisitionExports, StopFromInsideTheCallbackReturnsAtOnceAndEndsTheStream) {
    Stream s;
    // Set before the run starts, since the callback reads it from its first spectrum on.
    s.stopInsideAt = 2;
    auto run = StartStream(s, Parameters{10000, 1, 0});
    // A stop that waited for the acquisition from inside its own callback would never return.
    const auto result = run->Result();
    EXPECT_EQ(result.code, VX640NET_OK) << result.message;
    EXPECT_EQ(s.stopCodes, std::vector<int32_t>{VX640NET_OK});
    EXPECT_EQ(s.Count(), 2u) << "a spectrum followed the stop";
}

TEST_F(AcquisitionExports, CancellationEndsTheStreamWithCancelled) {
    int64_t cancel = 0;
    ASSERT_EQ(VX640Net_CancelCreate(&cancel), VX640NET_OK);
    Stream s;
    auto run = StartStream(s, Parameters{10000, 1, 0}, cancel);
    ASSERT_TRUE(s.WaitFrames(1));
    // The operation holds the cancellation handle: it cannot be destroyed, only requested.
    EXPECT_EQ(VX640Net_CancelDestroy(cancel), VX640NET_BUSY);
    EXPECT_EQ(VX640Net_CancelRequest(cancel), VX640NET_OK);
    const auto result = run->Result();
    EXPECT_EQ(result.code, VX640NET_CANCELLED);
    EXPECT_EQ(result.message, "The operation was canceled.");
    // Succeeds now that the reading call has returned and given up its hold on the handle.
    EXPECT_EQ(VX640Net_CancelDestroy(cancel), VX640NET_OK);
    Capture c;
    EXPECT_EQ(c.Once(device_, Parameters{10000, 1, 0}), VX640NET_OK) << LastError();
}

// A single shot ended by a cancel or a stop leaves its spectrum on the way: the device still
// sends it. The next operation must not take that spectrum for its own reply.
TEST_F(AcquisitionExports, NextOperationAfterACancelledOrStoppedShotSucceeds) {
    // Long compared with the 2 ms polling below, so the cancel or stop arrives while the shot is
    // still waiting for its samples.
    const Parameters p{200000, 1, 0};  // the device answers about 200 ms after the request
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped" : "cancelled");
        int failures = 0;
        // Repeated because the outcome depends on when the late spectrum arrives relative to the
        // next command.
        for (int round = 0; round < 20; ++round) {
            int64_t cancel = 0;
            ASSERT_EQ(VX640Net_CancelCreate(&cancel), VX640NET_OK);
            const size_t before = vx_.AcquisitionCount();
            const int64_t device = device_;
            // The Capture lives inside the lambda, so its buffers exist for the whole call on that
            // thread. Device and cancel are copied.
            BackgroundCall shot([&, device, cancel] {
                Capture c;
                return c.Once(device, p, cancel);
            });
            // The request is out once the device has counted the acquisition.
            const auto until = std::chrono::steady_clock::now() + 5s;
            // Without this wait the cancel could arrive before the request was sent, and there
            // would be no late spectrum to deal with. The time limit keeps a failed request from
            // hanging the test.
            while (vx_.AcquisitionCount() == before && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(2ms);
            if (stop) {
                EXPECT_EQ(VX640_StopReading(device_), VX640NET_OK) << LastError();
            } else {
                EXPECT_EQ(VX640Net_CancelRequest(cancel), VX640NET_OK);
            }
            const abitest::CallResult ended = shot.Result();
            // A stopped single shot reports cancelled, just like a cancelled one, since it has no
            // spectrum to deliver. A stopped continuous run ends with OK instead.
            EXPECT_EQ(ended.code, VX640NET_CANCELLED) << ended.message;
            EXPECT_EQ(VX640Net_CancelDestroy(cancel), VX640NET_OK);
            // Sent straight away, while the old spectrum may still arrive. The value runs through
            // 2, 3, 4 and back to 2, so each round within a pass writes a different setting from
            // the one before.
            const int32_t code = VX640_SetAverageTimes(device_, 2 + round % 3);
            if (code != VX640NET_OK) {
                ++failures;
                // Not fatal, so the remaining rounds still run and failures shows how often it
                // went wrong.
                ADD_FAILURE() << "round " << round << ": " << code << " " << LastError();
            }
        }
        EXPECT_EQ(failures, 0);
    }
}

TEST_F(AcquisitionExports, LeaseOnlyCallsWorkWhileExclusiveCallsAreRefused) {
    Stream s;
    auto run = StartStream(s, Parameters{10000, 1, 0});
    ASSERT_TRUE(s.WaitFrames(2));

    // Exclusive calls on the running device are refused at once.
    Capture c;
    EXPECT_EQ(c.Once(device_, Parameters{10000, 1, 0}), VX640NET_BUSY);
    EXPECT_EQ(LastError(), "Device in use.");
    EXPECT_EQ(
        VX640_ReadHardwareTriggerSpectra(device_, 0, c.Info(), c.raw.data(), c.values.data(), c.x.data(), c.capacity),
        VX640NET_BUSY);
    const Parameters p{10000, 1, 0};
    Stream other;
    EXPECT_EQ(VX640_ReadSpectra(device_, &p, 0, Record, &other), VX640NET_BUSY);
    EXPECT_EQ(LastError(), "Device in use.");
    char text[32];
    size_t required = 0;
    // Shows that a plain query can need the device exclusively too, not just the acquisitions.
    EXPECT_EQ(VX640_GetCurrentCommunicationInterface(device_, text, sizeof text, &required), VX640NET_BUSY);
    EXPECT_EQ(VX640Net_DeviceClose(device_), VX640NET_BUSY);
    EXPECT_EQ(LastError(), "Handle is in use.");
    EXPECT_EQ(VX640Net_ManagerDestroy(manager_.Handle()), VX640NET_BUSY);
    EXPECT_EQ(LastError(), "Stop active calls before closing the manager.");

    // Lease-only calls run beside it; a parameter change applies from the next spectrum on.
    Parameters changed{20000, 1, 0};
    // The structure is not const because the call writes the adjusted settings back into it.
    ASSERT_EQ(VX640_SetAcquisitionParameters(device_, &changed), VX640NET_OK) << LastError();
    // Taken after the change has returned. With 5 spectra counted, index 5 may still carry 10000
    // and index 6 must carry 20000, hence the wait for two more.
    const size_t atChange = s.Count();
    Parameters now{};
    ASSERT_EQ(VX640_GetAcquisitionParameters(device_, &now), VX640NET_OK) << LastError();
    EXPECT_EQ(now.integration_time, 20000);
    ASSERT_EQ(VX640_SetSpectrumRequestInterval(device_, 1), VX640NET_OK) << LastError();
    int32_t interval = 0;
    ASSERT_EQ(VX640_GetSpectrumRequestInterval(device_, &interval), VX640NET_OK);
    EXPECT_EQ(interval, 1);
    VX640NetDeviceInfo info{};
    info.struct_size = sizeof info;
    ASSERT_EQ(VX640Net_DeviceGetInfo(device_, &info), VX640NET_OK) << LastError();
    EXPECT_STREQ(info.serial_number, "VX640SIM0001");

    // The spectrum in flight at the change may still carry the old time; the one after it not.
    ASSERT_TRUE(s.WaitFrames(atChange + 2));
    EXPECT_EQ(s.Frames()[atChange + 1].integration_time, 20000);

    ASSERT_EQ(VX640_SetImageCorrection(device_, 1), VX640NET_OK) << LastError();
    ASSERT_EQ(VX640_SetImageCorrection(device_, 0), VX640NET_OK) << LastError();

    EXPECT_EQ(VX640_StopReading(device_), VX640NET_OK);
    EXPECT_EQ(run->Result().code, VX640NET_OK);
    EXPECT_TRUE(s.problems.empty()) << s.problems.front();

    // Once the reading call has returned the device can be closed, for good.
    EXPECT_EQ(VX640Net_DeviceClose(device_), VX640NET_OK) << LastError();
    // The closed handle is no longer known, so a second close is told the handle is invalid and
    // not that the device is busy.
    EXPECT_EQ(VX640Net_DeviceClose(device_), VX640NET_INVALID_HANDLE);
}

}  // namespace
