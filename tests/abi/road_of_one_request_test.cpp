// The road of one typical request, walked by a C99 host (road_test.c) against a simulated
// spectrometer.
#include <gtest/gtest.h>

#include <string>

#include "corvane/corvane.h"
#include "road_test.h"
#include "sim_devices.hpp"

using corvane::sim::Vx640Simulator;

// Runs the C host's whole sequence against a simulated device and checks the report it filled in,
// first for a run that succeeds and then for one stopped at the connect. The simulator must be
// started before its port path is handed over. Each step's outcome lands in one RoadReport, so
// failed_step is asserted first: after a failure the later fields still hold zeros.
TEST(RoadOfOneRequest, CHostConnectsReadsOneSpectrumAndReleasesEverything) {
    Vx640Simulator vx;
    vx.Start();
    const Parameters p{15000, 3, 2};
    RoadReport r;
    c99_road_of_one_request(vx.PortPath().c_str(), "VX640SIM0001", &p, &r);
    ASSERT_EQ(r.failed_step, 0) << "step " << r.failed_step << " returned " << r.code << ": " << r.message;

    EXPECT_GT(r.manager, 0);
    EXPECT_GT(r.device, r.manager);
    EXPECT_EQ(r.info_protocol, VX640NET_PROTOCOL_VX640);
    EXPECT_EQ(std::string(r.info_port), vx.PortPath());
    EXPECT_EQ(std::string(r.info_serial), "VX640SIM0001");
    // Integer division gives 32767, the number of whole two-byte samples that fit in 65535 bytes.
    EXPECT_EQ(r.largest_count, 65535u / 2);

    EXPECT_EQ(r.frame.struct_size, 184u);
    EXPECT_EQ(r.frame.start_pixel, 0);
    EXPECT_EQ(r.frame.sequence, 1);
    EXPECT_GT(r.frame.timestamp_ms, 0);
    EXPECT_EQ(r.frame.integration_time, 15000);
    EXPECT_EQ(r.frame.average_times, 3);
    EXPECT_EQ(r.frame.smoothing_coefficient, 2);
    EXPECT_EQ(r.frame.hardware_triggered, 0);
    EXPECT_EQ(r.frame.wavelength_calibrated, 1);
    EXPECT_EQ(r.frame.ad_resolution, 16);
    EXPECT_EQ(r.frame.sample_count, 2048);
    EXPECT_EQ(std::string(r.frame.serial_number), "VX640SIM0001");
    const auto sent = vx.LastSamples();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(r.first_raw, static_cast<int32_t>(sent.front()));
    EXPECT_NEAR(r.first_x, vx.Calibration().front(), 1e-9);  // wavelength of pixel 0

    // Closing released the handle for good, and the port with it: another host connects.
    EXPECT_EQ(r.device_after_close_code, VX640NET_INVALID_HANDLE);
    abitest::ManagerScope again;
    EXPECT_NE(again.Connect(VX640NET_PROTOCOL_VX640, vx.PortPath(), "VX640SIM0001"), 0);
}

TEST(RoadOfOneRequest, AnExpectedSerialNumberThatDiffersStopsAtTheConnect) {
    Vx640Simulator vx;
    vx.Start();
    const Parameters p{10000, 1, 0};
    RoadReport r;
    c99_road_of_one_request(vx.PortPath().c_str(), "SOMEONE-ELSE", &p, &r);
    EXPECT_EQ(r.failed_step, 2);
    EXPECT_NE(r.code, VX640NET_OK);
    EXPECT_NE(std::string(r.message), "");
    // The report is zeroed at the start and a refused connect must leave the handle at 0. The host
    // then skips the close and only destroys the manager.
    EXPECT_EQ(r.device, 0);
}
