// The acquisition engine against the simulated spectrometer on a pseudo-terminal: single,
// continuous, hardware-triggered and output-pulse acquisitions, pacing, stopping, failures and
// clean-up; and the black-pixel correction and request-delay arithmetic on their own.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "controller/vx640_controller.hpp"
#include "protocol/spectral_math.hpp"
#include "sim/vx640_simulator.hpp"
#include "support/process_counts.hpp"
#include "support/vx640_controller_test_access.hpp"

namespace corvane::controller {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace MathMethod = protocol::VX640Protocol::MathMethod;

// Drives a real controller against a simulated device and compares three views of each
// acquisition: the returned or published spectrum, the requests the simulator recorded, and the
// state left in the controller. The fixture starts the simulator, initialises the controller and
// clears the recorded requests, so a test sees just its own traffic. Continuous runs block their
// caller, so they are stopped from a subscriber or run on a host thread that is joined before its
// result is read. Most device tests end by checking that the port has been released. The
// arithmetic tests at the end need no device.
constexpr uint8_t kSoftwareAcquire = 0x0A;
constexpr uint8_t kHardwareAcquire = 0x0B;
constexpr uint8_t kUserOutputIO = 0x07;
// The tests compare this text and the next one in full, so rewording either message in the
// controller breaks them.
constexpr const char* kNotIdentified = "设备尚未初始化或通信已失败，请重新初始化设备。";
constexpr const char* kAcquisitionBusy = "设备正忙；请等待当前操作完成或调用 StopAsync。";

using testkit::ThreadCount;
using testkit::ThreadCountOnceSettled;

using testkit::DescriptorsOn;

// One acquisition request decoded from the recorded bytes. The arrival time is on the steady
// clock, so pacing tests can subtract two of them or compare them with output-line changes.
struct AcquisitionRequest {
    Clock::time_point receivedAt;
    uint8_t item;
    uint32_t integrationTime;  // software-triggered only
    uint16_t averageTimes;     // software-triggered only
};

// The acquisition requests the simulator received, in order.
std::vector<AcquisitionRequest> AcquisitionRequests(const sim::Vx640Simulator& sim) {
    std::vector<AcquisitionRequest> out;
    for (const auto& r : sim.Requests()) {
        // Other traffic is skipped: frames too short to hold an item, other function bytes, and
        // items whose high byte is not zero.
        if (r.bytes.size() < 6 || r.bytes[1] != 0xA5 || r.bytes[2] != 0) continue;
        const uint8_t item = r.bytes[3];
        if (item != kSoftwareAcquire && item != kHardwareAcquire) continue;
        AcquisitionRequest a{r.receivedAt, item, 0, 0};
        // A hardware-triggered request keeps zeros in both parameter fields, and the length check
        // keeps the reads below inside the frame.
        if (item == kSoftwareAcquire && r.bytes.size() >= 14) {
            // The integration time is sent high byte first: 1000 arrives as 00 00 03 E8, and 0x03
            // << 8 | 0xE8 gives 1000 again.
            a.integrationTime =
                (uint32_t{r.bytes[6]} << 24) | (uint32_t{r.bytes[7]} << 16) | (uint32_t{r.bytes[8]} << 8) | r.bytes[9];
            a.averageTimes = static_cast<uint16_t>((r.bytes[10] << 8) | r.bytes[11]);
        }
        out.push_back(a);
    }
    return out;
}

// Counts published spectra and lets a test wait for a number of them.
class SpectrumCounter {
public:
    // Runs on the acquisition's thread while the test thread may be waiting, so the list is
    // changed under the lock before the waiter is woken.
    void Add(const SpectrumModels& s) {
        std::lock_guard lock(m_);
        spectra_.push_back(s);
        cv_.notify_all();
    }
    // The count is tested under the lock before any sleep, so spectra that arrived before the call
    // count too. Returns false if fewer than n have arrived at the time-out.
    bool WaitFor(std::size_t n, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, timeout, [&] { return spectra_.size() >= n; });
    }
    // Returns a copy, so a test can walk through the spectra while the acquisition goes on adding
    // more.
    std::vector<SpectrumModels> Spectra() {
        std::lock_guard lock(m_);
        return spectra_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<SpectrumModels> spectra_;
};

// Holds one simulator and one identified controller per test. A test that needs a different device
// state changes the simulator and initialises the controller again.
class AcquisitionTest : public ::testing::Test {
protected:
    // Counts the published spectra of a continuous acquisition run on a host thread; the run's
    // failure, if any, lands in `failure`.
    std::thread StartContinuous(SpectrumCounter& counter, std::exception_ptr& failure) {
        // The subscription outlives the run: a second run on the same controller feeds the same
        // counter without subscribing again. The counter is held by reference and must outlive the
        // acquisition.
        controller->SubscribeSpectraUpdated(
            [&counter](VX640Controller&, const SpectraUpdatedEventArgs& e) { counter.Add(e.Spectrum); });
        return std::thread([this, &failure] {
            try {
                controller->ReadSpectraCore(1000, 1, 0, {});
            } catch (...) {
                // An exception that left the thread function would terminate the test program, so
                // it is kept for the test, which must read it after joining the thread.
                failure = std::current_exception();
            }
        });
    }

    void SetUp() override {
        sim.SetExposureTimeScale(0.0);  // answer at once unless a test wants exposure time
        sim.Start();
        path = sim.PortPath();
        controller = std::make_unique<VX640Controller>(path);
        // Acquisitions are refused until the device has been identified, so a failed
        // initialisation ends the test here.
        ASSERT_TRUE(controller->InitializeDeviceConnection(path, {}));
        controller->SubscribeErrorInfosUpdated([this](VX640Controller&, const ErrorInfoEventArgs& e) {
            // Errors can be raised on a host thread while the test thread reads the list, so both
            // sides take this lock.
            std::lock_guard lock(errorsMutex);
            errors.push_back(e.ErrorInformation);
        });
        // Drops the requests made by the initialisation, so tests can expect exact counts such as
        // 0 or 1 from here on.
        sim.ClearRequests();
    }
    void TearDown() override {
        // TearDown runs even if SetUp failed before the controller was created, hence the null
        // check. Closing here also comes before the error list and its mutex are destroyed, which
        // as later members go before the controller that reports into them.
        if (controller) controller->CloseManagedAsync();
    }

    // After an operation only the simulator's own descriptor remains on the terminal.
    void ExpectPortClosed() { EXPECT_EQ(DescriptorsOn(path), 1) << "the library still holds " << path; }

    std::vector<std::string> Errors() {
        std::lock_guard lock(errorsMutex);
        return errors;
    }

    sim::Vx640Simulator sim;
    std::string path;
    std::unique_ptr<VX640Controller> controller;
    std::mutex errorsMutex;
    std::vector<std::string> errors;
};

TEST_F(AcquisitionTest, SingleShotDecodesSmoothsCalibratesAndNormalisesItsParameters) {
    const auto& sensor = controller->SensorSpec();
    // Out-of-range parameters are clamped, never rejected.
    const CompletedSpectrum result = controller->ReadSpectraOnceCore(0, 500, 3, {});
    // An integration time of 0 rises to the sensor's minimum and 500 averages drop to 128, while
    // smoothing 3 is within range. The clamped values must be both the stored ones and the ones
    // sent.
    const AcquisitionParameters expected{sensor.MiniExposureTime(), 128, 3};
    EXPECT_EQ(controller->GetAcquisitionParameters(), expected);

    const auto requests = AcquisitionRequests(sim);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].item, kSoftwareAcquire);
    EXPECT_EQ(requests[0].integrationTime, static_cast<uint32_t>(sensor.MiniExposureTime()));
    EXPECT_EQ(requests[0].averageTimes, 128);

    const auto& s = result.Spectrum;
    const auto samples = sim.LastSamples();
    ASSERT_EQ(s.rawPixels.size(), samples.size());
    // ASSERT inside the loop stops at the first differing pixel instead of reporting the whole
    // spectrum.
    for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(s.rawPixels[i], static_cast<int32_t>(samples[i]));
    EXPECT_EQ(s.pixelValues, MathMethod::SpectraBoxCar(3, s.rawPixels));
    // Without this check, samples that smoothing leaves unchanged would let the comparison above
    // pass even if no smoothing was done.
    EXPECT_NE(s.pixelValues, s.rawPixels);
    // The simulated device carries a calibration: the x values are its wavelengths.
    EXPECT_EQ(s.xValues, MathMethod::WavelengthCalibrate(sim.Calibration(), s.pixelPositions));
    EXPECT_EQ(s.serialNumber, sim.SerialNumber());

    EXPECT_EQ(result.Capture.Sequence, 1);
    EXPECT_EQ(result.Capture.PortName, path);
    EXPECT_EQ(result.Capture.SerialNumber, sim.SerialNumber());
    EXPECT_FALSE(result.Capture.HardwareTriggered);
    ASSERT_TRUE(result.Capture.Parameters.has_value());
    EXPECT_EQ(*result.Capture.Parameters, expected);
    EXPECT_LT(std::chrono::system_clock::now() - result.Capture.CaptureTime, 10s);

    // The device information holds the last spectrum and keeps the sensor's pixel count.
    const auto info = controller->DeviceInfo();
    EXPECT_EQ(info.rawPixels, s.rawPixels);
    EXPECT_EQ(info.xValues, s.xValues);
    // The sensor's pixel count must survive the copying of a spectrum into the device information.
    EXPECT_EQ(info.pixelCount, sensor.SensorPixel());
    EXPECT_TRUE(info.identified);

    // The sequence number goes up by one with each completed capture of this controller, whatever
    // its parameters.
    EXPECT_EQ(controller->ReadSpectraOnceCore(1000, 1, 0, {}).Capture.Sequence, 2);

    // A new calibration applies to the next spectrum.
    sim.SetCalibration({300.0, 0.5});
    // The controller is initialised again after the device's calibration has changed, and the next
    // capture must then use the new coefficients.
    ASSERT_TRUE(controller->InitializeDeviceConnection(path, {}));
    const auto recalibrated = controller->ReadSpectraOnceCore(1000, 1, 0, {}).Spectrum;
    EXPECT_EQ(recalibrated.xValues.front(), 300.0);
    EXPECT_EQ(recalibrated.xValues, MathMethod::WavelengthCalibrate(sim.Calibration(), recalibrated.pixelPositions));
    EXPECT_FALSE(controller->LastAcquisitionError().has_value());
    EXPECT_FALSE(controller->IsBusy());
    EXPECT_FALSE(controller->IsAcquiring());
    ExpectPortClosed();
}

TEST_F(AcquisitionTest, WindowWithoutCalibrationStartsItsXValuesAtTheFirstPixel) {
    sim.SetCalibration(std::vector<double>(8, 0.0));  // all zero: no calibration applies
    sim.SetItemValue(0x4D, 100);                      // starting pixel
    sim.SetItemValue(0x4E, 200);                      // pixel length
    ASSERT_TRUE(controller->InitializeDeviceConnection(path, {}));

    const auto s = controller->ReadSpectraOnceCore(1000, 1, 0, {}).Spectrum;
    ASSERT_EQ(s.rawPixels.size(), 200u);
    EXPECT_EQ(s.pixelOffset, 100);
    EXPECT_EQ(s.xValues.front(), 100.0);
    // 200 pixels starting at 100 end at 100 + 200 - 1 = 299.
    EXPECT_EQ(s.xValues.back(), 299.0);
    EXPECT_TRUE(s.leadingBlackPixels.empty());
    // The sensor's full size stays 2048 although the window delivered 200 pixels.
    EXPECT_EQ(controller->DeviceInfo().pixelCount, 2048);
    ExpectPortClosed();
}

TEST_F(AcquisitionTest, AcquisitionNeedsAnIdentifiedDevice) {
    // A second controller can use the same terminal because the fixture's controller does not keep
    // the port open between operations.
    VX640Controller fresh(path);
    ASSERT_TRUE(fresh.ProbeAsync(path, {}));  // a probe leaves the device unidentified
    try {
        fresh.ReadSpectraOnceCore(1000, 1, 0, {});
        FAIL() << "no failure";
    } catch (const InvalidOperationError& e) {
        EXPECT_STREQ(e.what(), kNotIdentified);
    }
    // The refusal is recorded as an acquisition error although no acquisition request was sent, as
    // the empty request list below shows.
    EXPECT_EQ(fresh.LastAcquisitionError(), std::optional<std::string>(kNotIdentified));
    EXPECT_FALSE(fresh.IsBusy());
    EXPECT_TRUE(AcquisitionRequests(sim).empty());
    ExpectPortClosed();
}

TEST_F(AcquisitionTest, ContinuousAcquisitionAppliesParameterChangesFromTheNextSpectrumAndStopsInsideASubscriber) {
    SpectrumCounter counter;
    controller->SubscribeSpectraUpdated([&](VX640Controller& c, const SpectraUpdatedEventArgs& e) {
        counter.Add(e.Spectrum);
        // The spectrum was added just above, so n includes the one being handled: the first call
        // sees 1.
        const std::size_t n = counter.Spectra().size();
        // The change is made while the second spectrum is being published, before the third
        // request is built, so requests 0 and 1 carry the old values and those from index 2 on the
        // new ones.
        if (n == 2) c.SetAcquisitionParameters(2000, 3, 0);
        if (n == 5) c.StopAsync();  // must not wait: this is the acquisition's own thread
    });

    // This call blocks the test thread and runs the subscribers on it, so the stop has to come
    // from inside a callback.
    controller->ReadSpectraCore(1000, 1, 2, {});  // returns normally after the stop

    const auto spectra = counter.Spectra();
    ASSERT_EQ(spectra.size(), 5u);
    EXPECT_EQ(sim.AcquisitionCount(), 5u) << "no request after the stop";
    const auto requests = AcquisitionRequests(sim);
    ASSERT_EQ(requests.size(), 5u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const bool changed = i >= 2;
        EXPECT_EQ(requests[i].integrationTime, changed ? 2000u : 1000u) << i;
        EXPECT_EQ(requests[i].averageTimes, changed ? 3 : 1) << i;
        // Both the capture and its parameters are optional; the assertion guards the dereferences
        // that follow.
        ASSERT_TRUE(spectra[i].Capture && spectra[i].Capture->Parameters);
        EXPECT_EQ(spectra[i].Capture->Parameters->IntegrationTime, changed ? 2000 : 1000);
        EXPECT_EQ(spectra[i].Capture->Sequence, static_cast<int64_t>(i + 1));
        // The new smoothing (0) applies from the third spectrum on.
        if (changed)
            EXPECT_EQ(spectra[i].Values, spectra[i].RawValues);
        else
            EXPECT_EQ(spectra[i].Values, MathMethod::SpectraBoxCar(2, spectra[i].RawValues));
    }
    EXPECT_EQ(spectra.back().SeriesName, sim.SerialNumber() + "原始像素");
    // The kept copy of the last published spectrum must match what the subscriber received last.
    EXPECT_EQ(VX640ControllerTestAccess::LastPublishedSpectrum(*controller).RawValues, spectra.back().RawValues);
    EXPECT_FALSE(controller->LastAcquisitionError().has_value());
    EXPECT_FALSE(controller->IsAcquiring());
    EXPECT_TRUE(controller->IsIdentified());
    ExpectPortClosed();
}

TEST_F(AcquisitionTest, StopFromAnotherThreadEndsNormallyAndAHostCancellationEndsAsCancelled) {
    SpectrumCounter counter;
    std::exception_ptr failure;
    std::thread host = StartContinuous(counter, failure);
    // Waiting for three spectra makes sure the run is well under way before the busy checks and
    // the stop.
    ASSERT_TRUE(counter.WaitFor(3));
    EXPECT_TRUE(controller->IsAcquiring());
    EXPECT_TRUE(controller->IsBusy());
    // Another acquisition and a serial session fail at once while it runs.
    try {
        // A competing acquisition is refused with the busy message at once; it does not queue
        // behind the running one.
        controller->ReadSpectraOnceCore(1000, 1, 0, {});
        ADD_FAILURE() << "second acquisition started";
    } catch (const InvalidOperationError& e) {
        EXPECT_STREQ(e.what(), kAcquisitionBusy);
    }
    EXPECT_THROW(controller->GetSerialNumberCore(1), InvalidOperationError);

    // Called from outside the acquisition's thread, the stop can be waited for. The host thread is
    // still joined before its result is read.
    EXPECT_TRUE(controller->StopAsync()->WaitFor(5s));
    host.join();
    // StopAsync ends a continuous run with a normal return, so no exception may have been stored.
    EXPECT_FALSE(failure);
    EXPECT_FALSE(controller->IsAcquiring());
    EXPECT_FALSE(controller->IsBusy());
    ExpectPortClosed();

    // The host's own cancellation ends it as cancelled and records nothing.
    std::stop_source cancel;
    // The counter still holds the spectra of the first run, so the wait below asks for two more
    // than there are now.
    const std::size_t before = counter.Spectra().size();
    std::thread host2([&] {
        try {
            controller->ReadSpectraCore(1000, 1, 0, cancel.get_token());
        } catch (...) {
            failure = std::current_exception();
        }
    });
    ASSERT_TRUE(counter.WaitFor(before + 2));
    cancel.request_stop();
    host2.join();
    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), CancelledError);
    // Cancellation by the caller counts as neither an acquisition error nor a link failure, so the
    // device stays identified.
    EXPECT_FALSE(controller->LastAcquisitionError().has_value());
    EXPECT_TRUE(controller->IsIdentified());
    ExpectPortClosed();
}

TEST_F(AcquisitionTest, RequestIntervalSpacesTheEndOfOneRequestFromTheStartOfTheNext) {
    // Each acquisition takes 50 ms in the device, so consecutive requests arrive at least the
    // exposure plus the interval apart when the interval counts from the end of the request.
    sim.SetExposureTimeScale(1.0);
    controller->SpectrumRequestIntervalMilliseconds(100);
    EXPECT_EQ(controller->SpectrumRequestIntervalMilliseconds(), 100);
    std::atomic<int> n{0};
    controller->SubscribeSpectraUpdated([&](VX640Controller& c, const SpectraUpdatedEventArgs&) {
        // The increment and the comparison are one atomic step, so exactly one callback, the
        // fourth, asks for the stop.
        if (++n == 4) c.StopAsync();
    });
    controller->ReadSpectraCore(50000, 1, 0, {});

    const auto requests = AcquisitionRequests(sim);
    ASSERT_EQ(requests.size(), 4u);
    // The bound is 50 ms exposure plus the 100 ms interval. An interval counted from the start of
    // a request would allow a spacing near 100 ms and fail here.
    for (std::size_t i = 1; i < requests.size(); ++i)
        EXPECT_GE(requests[i].receivedAt - requests[i - 1].receivedAt, 150ms) << i;
    ExpectPortClosed();
}

TEST(AcquisitionPacing, DelayLeavesTheIntervalAfterTheLastRequest) {
    struct Case {
        int32_t interval;
        std::chrono::nanoseconds elapsed;
        int32_t delay;
    };
    // What is left of the interval is rounded up to whole milliseconds: 100 ms less 99.2 ms leaves
    // 0.8 and gives 1. An interval already used up, or a negative one, gives 0. An elapsed time of
    // -1000 h would add 3.6 billion ms, so the result is capped at INT32_MAX.
    const Case cases[] = {
        {0, 0ms, 0},     {-5, 0ms, 0},        {100, 0ms, 100},
        {100, 30ms, 70}, {100, 99'200us, 1},  {100, 100ms, 0},
        {100, 150ms, 0}, {5, 4'000'001ns, 1}, {INT32_MAX, -1000h, INT32_MAX},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AcquisitionEngine::CalculateSpectrumRequestDelayMilliseconds(c.interval, c.elapsed), c.delay)
            << c.interval << " ms after " << c.elapsed.count() << " ns";

    VX640Controller controller;
    // A controller without a device starts with an interval of 5 ms.
    EXPECT_EQ(controller.SpectrumRequestIntervalMilliseconds(), 5);
    // 0 and 10000 are the ends of the accepted range, and both must be taken without an error.
    controller.SpectrumRequestIntervalMilliseconds(0);
    controller.SpectrumRequestIntervalMilliseconds(10000);
    for (int32_t bad : {-1, 10001}) {
        try {
            controller.SpectrumRequestIntervalMilliseconds(bad);
            ADD_FAILURE() << bad;
        } catch (const ArgumentOutOfRangeError& e) {
            EXPECT_EQ(e.ParamName(), "value");
            EXPECT_EQ(std::string(e.what()), "光谱请求间隔必须在 0 到 10000 ms 之间。 (Parameter 'value')");
        }
    }
    // The two refused values must leave the last accepted setting in place.
    EXPECT_EQ(controller.SpectrumRequestIntervalMilliseconds(), 10000);
}

TEST_F(AcquisitionTest, FailedAcquisitionsRecordTheirMessageAndOnlyLinkFailuresClearTheIdentification) {
    struct Case {
        const char* name;
        sim::Fault fault;
        bool clearsIdentification;
    };
    // The time-out stands last because the checks after the loop need the identification to be
    // cleared, and just this case clears it.
    const Case cases[] = {
        {"device refusal", sim::Fault::ErrorReply(2), false},
        {"bad CRC", sim::Fault::CorruptCrc(), false},
        {"time-out", sim::Fault::Silence(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round initialises again, so it starts identified and without the error recorded by
        // the round before.
        ASSERT_TRUE(controller->InitializeDeviceConnection(path, {}));
        // The fault strikes once and just on a software-triggered acquisition request, so other
        // requests are answered as usual.
        sim.AddFault(c.fault, 1, sim::FaultFilter{0xA5, kSoftwareAcquire});
        std::string message;
        try {
            controller->ReadSpectraOnceCore(1000, 1, 0, {});
            ADD_FAILURE() << "no failure";
        } catch (const std::exception& e) {
            message = e.what();
        }
        // The recorded error is the exception's own text, while the reported one adds the serial
        // number after it.
        EXPECT_EQ(controller->LastAcquisitionError(), std::optional<std::string>(message));
        EXPECT_EQ(controller->IsIdentified(), !c.clearsIdentification);
        const auto errs = Errors();
        ASSERT_FALSE(errs.empty());
        // rfind with position 0 tests for a prefix, so whatever follows the serial number and the
        // two spaces is left open.
        EXPECT_EQ(errs.back().rfind(message + " DeviceSN:" + sim.SerialNumber() + "  ", 0), 0u) << errs.back();
        EXPECT_FALSE(controller->IsBusy());
        ExpectPortClosed();
    }
    // After a link failure the next acquisition asks for a new initialisation.
    ASSERT_FALSE(controller->IsIdentified());
    EXPECT_THROW(controller->ReadSpectraOnceCore(1000, 1, 0, {}), InvalidOperationError);
    EXPECT_EQ(controller->LastAcquisitionError(), std::optional<std::string>(kNotIdentified));
    // A successful initialisation clears the recorded failure.
    ASSERT_TRUE(controller->InitializeDeviceConnection(path, {}));
    EXPECT_FALSE(controller->LastAcquisitionError().has_value());
}

TEST_F(AcquisitionTest, UnplugDuringAContinuousAcquisitionEndsItWithAnIoErrorAndClearsTheIdentification) {
    std::atomic<int> n{0};
    controller->SubscribeSpectraUpdated([&](VX640Controller&, const SpectraUpdatedEventArgs&) {
        // Set while the second spectrum is being handled, the hang-up hits the third request. The
        // count therefore stays at 2 and the run ends with the I/O error.
        if (++n == 2) sim.AddFault(sim::Fault::HangUp(), 1, sim::FaultFilter{0xA5, kSoftwareAcquire});
    });
    EXPECT_THROW(controller->ReadSpectraCore(1000, 1, 0, {}), IoError);
    EXPECT_EQ(n.load(), 2);
    EXPECT_FALSE(controller->IsIdentified());
    ASSERT_TRUE(controller->LastAcquisitionError().has_value());
    EXPECT_FALSE(controller->IsAcquiring());
    EXPECT_FALSE(controller->IsBusy());
    // The expected count is 0 here and not 1, because after the hang-up the simulator's own
    // descriptor is gone as well.
    EXPECT_EQ(DescriptorsOn(path), 0) << "the library still holds the vanished port";
}

TEST_F(AcquisitionTest, HardwareTriggeredShotUsesTheStoredParametersAndCarriesNone) {
    // The smoothing width 1 is applied to the received pixels, so it matters for a
    // hardware-triggered shot too.
    controller->SetAcquisitionParameters(3000, 2, 1);
    const auto result = controller->ReadHardwareTriggerSpectraCore({});
    EXPECT_TRUE(result.Capture.HardwareTriggered);
    // The capture reports no parameters, although stored ones exist and are still unchanged
    // afterwards.
    EXPECT_FALSE(result.Capture.Parameters.has_value());
    EXPECT_EQ(result.Spectrum.pixelValues, MathMethod::SpectraBoxCar(1, result.Spectrum.rawPixels));
    const auto requests = AcquisitionRequests(sim);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].item, kHardwareAcquire);
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas.
    EXPECT_EQ(controller->GetAcquisitionParameters(), (AcquisitionParameters{3000, 2, 1}));
    ExpectPortClosed();
}

TEST_F(AcquisitionTest, StopWhileASingleShotWaitsForItsTriggerEndsItAsCancelled) {
    sim.SetTriggerDelay(std::nullopt);  // the trigger never fires on its own
    std::exception_ptr failure;
    std::thread host([&] {
        try {
            controller->ReadHardwareTriggerSpectraCore({});
        } catch (...) {
            failure = std::current_exception();
        }
    });
    // The request has arrived once the simulator has seen it; it is not answered.
    const auto deadline = Clock::now() + 5s;
    while (sim.RequestCount() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // Checks that the wait ended because the request arrived and not because its deadline passed;
    // otherwise the stop would be tested before the shot was waiting.
    ASSERT_EQ(sim.RequestCount(), 1u);
    const auto stoppedAt = Clock::now();
    EXPECT_TRUE(controller->StopAsync()->WaitFor(5s));
    // The 5 s above just keeps the test from hanging; this tighter limit shows that the stop
    // interrupts the wait for the reply.
    EXPECT_LT(Clock::now() - stoppedAt, 1s) << "the reply wait did not observe the stop";
    host.join();
    ASSERT_TRUE(failure);
    // A stopped single shot has no spectrum to return, so it ends as cancelled, whereas a stopped
    // continuous run returns normally.
    EXPECT_THROW(std::rethrow_exception(failure), CancelledError);
    EXPECT_FALSE(controller->LastAcquisitionError().has_value());
    EXPECT_TRUE(controller->IsIdentified());
    EXPECT_FALSE(controller->IsBusy());
    ExpectPortClosed();
}

TEST_F(AcquisitionTest, OutputPulseSwitchesTheLinesThenTakesAHardwareTriggeredShot) {
    std::vector<int32_t> lines(16, 0);
    lines[0] = lines[3] = 1;
    controller->SetAcquisitionParameters(1000, 1, 0);
    const auto result = controller->ReadHardwareTriggerSpectraWithOutputPulse(std::span<const int32_t>(lines), 30, {});
    EXPECT_TRUE(result.Capture.HardwareTriggered);
    EXPECT_EQ(sim.OutputLines(), 0);

    const auto history = sim.OutputLineHistory();
    // Exactly two writes are expected: one switches the chosen lines on and the other switches all
    // of them off.
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].second, 0b1001);
    EXPECT_EQ(history[1].second, 0);
    // The time between the two writes must cover the requested pulse of 30 ms.
    EXPECT_GE(history[1].first - history[0].first, 30ms);
    const auto requests = AcquisitionRequests(sim);
    ASSERT_EQ(requests.size(), 1u);
    // The trigger is armed only after the exposure wait (1000 µs × 1 × 2 + 50 ms).
    EXPECT_GE(requests[0].receivedAt - history[1].first, 52ms);
    ExpectPortClosed();
}

TEST_F(AcquisitionTest, OutputPulseArgumentsAreCheckedBeforeAnyLineIsSwitched) {
    std::vector<int32_t> two(16, 0);
    // One list has the right length but holds the value 2, and the other has valid values but 15
    // entries. Both must give the same message and parameter name.
    two[5] = 2;
    const std::vector<int32_t> fifteen(15, 0), sixteen(16, 0);
    EXPECT_THROW(controller->ReadHardwareTriggerSpectraWithOutputPulse(std::nullopt, 10, {}), ArgumentNullError);
    const std::vector<int32_t>* bads[] = {&two, &fifteen};
    for (const auto* bad : bads) {
        try {
            controller->ReadHardwareTriggerSpectraWithOutputPulse(std::span<const int32_t>(*bad), 10, {});
            ADD_FAILURE() << "accepted";
        } catch (const ArgumentError& e) {
            EXPECT_EQ(e.ParamName(), "portsStatus");
            EXPECT_EQ(std::string(e.what()).rfind("必须提供 16 个值为 0 或 1 的 IO 状态。", 0), 0u);
        }
    }
    // The line states are valid here, so the negative pulse width alone must cause the error.
    EXPECT_THROW(controller->ReadHardwareTriggerSpectraWithOutputPulse(std::span<const int32_t>(sixteen), -1, {}),
                 ArgumentOutOfRangeError);
    // A refused argument leaves no trace: no request, no line change and, unlike a missing
    // identification, no recorded acquisition error.
    EXPECT_EQ(sim.RequestCount(), 0u);
    EXPECT_TRUE(sim.OutputLineHistory().empty());
    EXPECT_FALSE(controller->LastAcquisitionError().has_value());
}

TEST_F(AcquisitionTest, OutputPulseCancelledDuringThePulseSwitchesTheLinesOffWithinTwoSeconds) {
    std::vector<int32_t> lines(16, 1);
    std::stop_source cancel;
    std::exception_ptr failure;
    std::thread host([&] {
        try {
            // A pulse of 30 s cannot run out during the test, so the cancellation is sure to fall
            // inside it.
            controller->ReadHardwareTriggerSpectraWithOutputPulse(std::span<const int32_t>(lines), 30000,
                                                                  cancel.get_token());
        } catch (...) {
            failure = std::current_exception();
        }
    });
    ASSERT_TRUE(sim.WaitForRequests(1, 5s));  // the lights-on write has been answered
    // All 16 lines on give 0xFFFF, which confirms that the pulse has begun before it is cancelled.
    ASSERT_EQ(sim.OutputLines(), 0xFFFF);
    const auto cancelledAt = Clock::now();
    cancel.request_stop();
    host.join();

    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), CancelledError);
    // The lines must be off by the time the call has thrown, so the clean-up write has to go out
    // despite the cancelled token.
    EXPECT_EQ(sim.OutputLines(), 0);
    const auto history = sim.OutputLineHistory();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[1].second, 0);
    EXPECT_LT(history[1].first - cancelledAt, 2s);
    // The cancellation came before the trigger was armed, so no acquisition request may follow the
    // clean-up.
    EXPECT_TRUE(AcquisitionRequests(sim).empty());
    EXPECT_FALSE(controller->LastAcquisitionError().has_value());
    EXPECT_TRUE(controller->IsIdentified());
    ExpectPortClosed();
}

TEST_F(AcquisitionTest, OutputPulseReportsAFailedCleanUpWithoutHidingTheCause) {
    // The lights-off write is refused and so is the clean-up's: the refusal propagates and the
    // clean-up failure is reported.
    std::vector<int32_t> lines(16, 0);
    lines[1] = 1;
    // The first write (lights on) is answered; every later one is refused. The observer may
    // still see the reply to a request from before it was set, so it looks for that write.
    std::atomic<bool> armed{false};
    sim.SetObserver([&](const sim::RecordedRequest& r) {
        // The exchange lets just the first matching write install the fault. That fault persists,
        // so the regular lights-off write and the clean-up's write are both refused.
        if (r.bytes.size() > 3 && r.bytes[1] == 0xA6 && r.bytes[3] == kUserOutputIO && !armed.exchange(true))
            sim.AddFault(sim::Fault::ErrorReply(2), sim::kPersistent, sim::FaultFilter{0xA6, kUserOutputIO});
    });
    EXPECT_THROW(controller->ReadHardwareTriggerSpectraWithOutputPulse(std::span<const int32_t>(lines), 0, {}),
                 protocol::VX640DeviceException);
    // The observer refers to local variables of this test, so it is removed before they go out of
    // scope.
    sim.SetObserver(nullptr);
    const auto errs = Errors();
    bool reported = false;
    // Looks through all reported errors, because the clean-up message need not be the last one.
    for (const auto& e : errs) reported |= e.rfind("光源 IO 清理关闭失败：", 0) == 0;
    EXPECT_TRUE(reported);
    EXPECT_EQ(sim.OutputLines(), 0b10);
    ASSERT_TRUE(controller->LastAcquisitionError().has_value());
    EXPECT_TRUE(controller->IsIdentified());  // a refusal is not a link failure
    ExpectPortClosed();
}

TEST_F(AcquisitionTest, FailingSubscriberDoesNotKeepTheOthersFromTheSpectrum) {
    std::atomic<int> first{0}, third{0};
    controller->SubscribeSpectraUpdated([&](VX640Controller&, const SpectraUpdatedEventArgs&) { ++first; });
    controller->SubscribeSpectraUpdated(
        [&](VX640Controller&, const SpectraUpdatedEventArgs&) { throw std::runtime_error("boom"); });
    controller->SubscribeSpectraUpdated([&](VX640Controller& c, const SpectraUpdatedEventArgs&) {
        // The stop comes from the subscriber registered after the failing one. If the exception
        // kept later subscribers from being called, the run would not end.
        if (++third == 3) c.StopAsync();
    });
    controller->ReadSpectraCore(1000, 1, 0, {});
    EXPECT_EQ(first.load(), 3);
    EXPECT_EQ(third.load(), 3);
    const auto errs = Errors();
    // One report per spectrum: the failing subscriber is called again for the next spectrum and is
    // not dropped after its first error.
    ASSERT_EQ(errs.size(), 3u);
    for (const auto& e : errs) EXPECT_EQ(e.rfind("光谱订阅者处理失败：boom DeviceSN:", 0), 0u) << e;
    EXPECT_FALSE(controller->LastAcquisitionError().has_value());
    ExpectPortClosed();
}

TEST_F(AcquisitionTest, ImageCorrectionAppliesToPublishedSpectraOnly) {
    controller->SetImageCorrectionEnabled(true);
    // A dark level above the smallest active value gives a visible correction.
    sim::SpectrumModel model = sim.Model();
    model.noise = false;
    sim.SetSpectrumModel(model);
    SpectrumCounter counter;
    controller->SubscribeSpectraUpdated([&](VX640Controller& c, const SpectraUpdatedEventArgs& e) {
        counter.Add(e.Spectrum);
        // Stopping in the first callback limits the run to a single published spectrum.
        c.StopAsync();
    });
    controller->ReadSpectraCore(1000, 1, 0, {});
    const auto spectra = counter.Spectra();
    ASSERT_EQ(spectra.size(), 1u);

    const auto info = controller->DeviceInfo();  // the capture itself stays uncorrected
    // Smoothing is 0 in this run, so the kept values equal the raw ones unless the correction
    // leaked into the capture.
    EXPECT_EQ(info.pixelValues, info.rawPixels);
    // A separate controller computes the expected values, because the correction stores its
    // black-level factor in the controller and would overwrite the one under test.
    VX640Controller reference;
    const auto expected =
        reference.ManuallyImageCorrect(info.pixelValues, 16, info.leadingBlackAverage, info.trailingBlackAverage);
    EXPECT_EQ(spectra[0].Values, expected);
    // Makes sure that the correction changed something; otherwise the comparison above would also
    // hold with the correction off.
    EXPECT_NE(spectra[0].Values, info.pixelValues);
    EXPECT_EQ(spectra[0].RawValues, info.rawPixels);
    EXPECT_EQ(controller->BlackLevelFactor(), reference.BlackLevelFactor());
    EXPECT_NE(controller->BlackLevelFactor(), 1.1);
}

// The device information and the last published spectrum share the capture's arrays; a subscriber
// that takes its own copy apart changes neither, whether the values were smoothed, left as they
// were or corrected.
TEST_F(AcquisitionTest, WhatASubscriberDoesToItsSpectrumLeavesTheKeptOneAsCaptured) {
    struct Case {
        int32_t smoothing;
        bool corrected;
    };
    for (const Case c : {Case{0, false}, Case{4, false}, Case{0, true}, Case{4, true}}) {
        SCOPED_TRACE("smoothing " + std::to_string(c.smoothing) + (c.corrected ? ", corrected" : ""));
        controller->SetImageCorrectionEnabled(c.corrected);
        std::vector<SpectrumModels> seen;
        // The subscriber takes its arguments by non-const reference and so can change the spectrum
        // it is handed.
        const uint64_t id = controller->SubscribeSpectraUpdated([&](VX640Controller& v, SpectraUpdatedEventArgs& e) {
            // The copy is taken before the damage below and serves as the reference for what was
            // published.
            seen.push_back(e.Spectrum);
            std::fill(e.Spectrum.Values.begin(), e.Spectrum.Values.end(), -7);
            std::fill(e.Spectrum.RawValues.begin(), e.Spectrum.RawValues.end(), -7);
            e.Spectrum.XValues.clear();
            // The second spectrum follows one whose arrays were overwritten, so damage carried
            // over from the first would show up in it.
            if (seen.size() == 2) v.StopAsync();
        });
        controller->ReadSpectraCore(1000, 1, c.smoothing, {});
        // The callback refers to this round's list, so it must be gone before the next round runs
        // its own acquisition.
        controller->UnsubscribeSpectraUpdated(id);
        ASSERT_EQ(seen.size(), 2u);

        const SpectrumModels& last = seen.back();
        const auto info = controller->DeviceInfo();
        EXPECT_EQ(info.rawPixels, last.RawValues);
        EXPECT_EQ(info.xValues, last.XValues);
        EXPECT_EQ(info.pixelValues, MathMethod::SpectraBoxCar(c.smoothing, info.rawPixels));
        // With the correction on, the published values may differ from the captured ones, so this
        // holds for the uncorrected cases alone.
        if (!c.corrected) EXPECT_EQ(last.Values, info.pixelValues);
        const SpectrumModels published = VX640ControllerTestAccess::LastPublishedSpectrum(*controller);
        EXPECT_EQ(published.Values, last.Values);
        EXPECT_EQ(published.RawValues, last.RawValues);
        EXPECT_EQ(published.XValues, last.XValues);
        EXPECT_EQ(published.Capture->Sequence, last.Capture->Sequence);
    }
}

TEST_F(AcquisitionTest, CloseDuringAContinuousAcquisitionStopsItAndLeavesNoThread) {
    // Counted before the host thread starts, so both that thread and any thread of the controller
    // must be gone at the end.
    const int threadsBefore = ThreadCount();
    SpectrumCounter counter;
    std::exception_ptr failure;
    std::thread host = StartContinuous(counter, failure);
    ASSERT_TRUE(counter.WaitFor(2));
    controller->CloseManagedAsync();
    host.join();
    // Closing ends the run in the same way as StopAsync does: the blocked call returns without an
    // exception.
    EXPECT_FALSE(failure);
    EXPECT_TRUE(controller->IsClosed());
    EXPECT_FALSE(controller->IsBusy());
    EXPECT_FALSE(controller->IsIdentified());
    // A thread may still be counted for a moment after it has ended, so the count is given time to
    // settle before it is compared.
    EXPECT_EQ(ThreadCountOnceSettled(threadsBefore), threadsBefore);
    // After closing, the error is the one for a disposed object, although the controller is no
    // longer identified either.
    EXPECT_THROW(controller->ReadSpectraOnceCore(1000, 1, 0, {}), ObjectDisposedError);
    ExpectPortClosed();
}

TEST(CompleteCapture, IncompleteSpectraAreRejected) {
    VX640Controller controller;
    protocol::VX640Models::Spectrometer good;
    good.sensorName = "S11639-01";
    good.rawPixels = {1, 2, 3};
    good.pixelPositions = {0, 1, 2};
    // The good spectrum carries no calibration, so its x values are the pixel positions. It also
    // shows that the rejections below come from the one thing changed in each copy.
    EXPECT_EQ(controller.CompleteCapture(good, {}, false).Spectrum.xValues, good.pixelPositions);

    // Each copy breaks a single condition: no pixels at all, one position fewer than pixels, or no
    // sensor name.
    auto empty = good, mismatched = good, unnamed = good;
    empty.rawPixels.clear();
    empty.pixelPositions.clear();
    mismatched.pixelPositions.pop_back();
    unnamed.sensorName.clear();
    for (const auto* s : {&empty, &mismatched, &unnamed}) {
        try {
            controller.CompleteCapture(*s, {}, false);
            ADD_FAILURE() << "accepted";
        } catch (const InvalidDataError& e) {
            EXPECT_STREQ(e.what(), "未收到完整有效的光谱。");
        }
    }
}

TEST(ImageCorrection, SubtractsTheDarkOffsetAndStretchesToFullScale) {
    VX640Controller c;
    // Black levels 100 and 120, smallest value 200: offset 100 × 100/200 = 50.
    const std::vector<int32_t> values{200, 1000, 65535};
    // The gain maps the range left after the offset back to full scale: 65535 / (65535 - 50).
    const double gain = 65535.0 / 65485.0;
    const auto out = c.ManuallyImageCorrect(values, 16, 100.0, 120.0);
    // Results are truncated after the gain: 200 - 50 = 150 becomes 150.11 and gives 150, and 1000
    // - 50 = 950 becomes 950.73 and gives 950. The top value comes back to 65535.
    EXPECT_EQ(out, (std::vector<int32_t>{static_cast<int32_t>(150 * gain), static_cast<int32_t>(950 * gain), 65535}));
    EXPECT_DOUBLE_EQ(c.BlackLevelFactor(), gain);

    struct Case {
        std::vector<int32_t> values;
        double blackA, blackB;
        std::vector<int32_t> expected;
    };
    // The expected values include the gain, which is too close to 1 to show after truncation. For
    // 150 and 250 with black 100, the offset is 100 × 100/150 = 66.67, taken as 67; 250 - 67 = 183
    // becomes 183.19 and gives 183.
    const Case cases[] = {
        {{0, 500}, 100, 100, {0, 500}},      // a zero value: no offset, gain 1
        {{200, 400}, 300, 900, {0, 200}},    // black above the minimum: offset = the minimum
        {{10, 20}, -5, 7, {10, 20}},         // a negative level clamps to 0: no offset
        {{101, 300}, 200.5, 999, {0, 199}},  // the level is truncated to 200: offset 101
        {{150, 250}, 100, 100, {83, 183}},   // offset 66.67 is subtracted as 67
        {{10, 100}, 5, 5, {8, 98}},          // offset 2.5 is subtracted as 2 (halves to even)
    };
    for (const auto& k : cases)
        EXPECT_EQ(c.ManuallyImageCorrect(k.values, 16, k.blackA, k.blackB), k.expected)
            << k.values[0] << " with black " << k.blackA << "/" << k.blackB;

    // Empty input returns empty before the other arguments are checked, so neither the bit depth 0
    // nor the NaN levels raise an error.
    EXPECT_TRUE(c.ManuallyImageCorrect({}, 0, std::nan(""), std::nan("")).empty());
    // Bit depths of 0 and 25 are both outside the accepted range.
    EXPECT_THROW(c.ManuallyImageCorrect(values, 0, 1, 1), ArgumentOutOfRangeError);
    EXPECT_THROW(c.ManuallyImageCorrect(values, 25, 1, 1), ArgumentOutOfRangeError);
    // Black levels that are not finite are reported as bad data, not as an argument out of range;
    // the next line does the same with infinity for the other level.
    EXPECT_THROW(c.ManuallyImageCorrect(values, 16, std::nan(""), 1), InvalidDataError);
    EXPECT_THROW(c.ManuallyImageCorrect(values, 16, 1, HUGE_VAL), InvalidDataError);
    try {
        // At 8 bits full scale is 255, so the clamped black level and the smallest value are both
        // 255 and no range is left to stretch.
        c.ManuallyImageCorrect(std::vector<int32_t>{255, 255}, 8, 300, 300);  // black clamps to 255
        ADD_FAILURE() << "saturated black accepted";
    } catch (const InvalidDataError& e) {
        EXPECT_STREQ(e.what(), "黑像素已饱和，无法执行黑像素校正。");
    }
    // The first argument is the upper limit: 10 × 1.7 gives 17, while 60 × 1.7 = 102 and 99 × 1.7
    // = 168.3 are both cut to 100.
    EXPECT_EQ(AcquisitionEngine::IntensityCorrection(100, {10, 60, 99}, 1.7), (std::vector<int32_t>{17, 100, 100}));
}

}  // namespace
}  // namespace corvane::controller
