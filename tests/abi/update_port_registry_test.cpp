// Firmware jobs claim their port in the process's port registry: a port with a connected
// device is refused at once, and is free for a job again once the device is closed.
#include <gtest/gtest.h>

#include <string>

#include "abi_support.hpp"
#include "corvane/corvane.h"
#include "sim_tool_process.hpp"

#ifdef CORVANE_SIM_TOOL

namespace {

TEST(UpdatePortRegistry, ConnectedPortIsReservedForFirmwareJobs) {
    abitest::SimToolProcess sim;
    ASSERT_TRUE(sim.Start(CORVANE_SIM_TOOL, {"--vx640", "1", "--qb730", "0", "--exposure-scale", "0"}));
    const std::string port = sim.Port("VX640");
    ASSERT_FALSE(port.empty());

    int64_t manager = 0, device = 0;
    ASSERT_EQ(VX640Net_ManagerCreate(&manager), VX640NET_OK);
    ASSERT_EQ(VX640Net_ManagerConnect(manager, VX640NET_PROTOCOL_VX640, port.c_str(), nullptr, 0, &device), VX640NET_OK)
        << abitest::LastError();

    DBUpdateOptions options;
    options.struct_size = sizeof options;
    ASSERT_EQ(DBUpdate_GetDefaultOptions(&options), VX640NET_OK);
    options.query_timeout_ms = 500;  // the spectrometer does not speak the console protocol
    int64_t report = -1;
    EXPECT_EQ(DBUpdate_Query(port.c_str(), &options, 0, &report), VX640NET_BUSY);
    EXPECT_EQ(abitest::LastError(), "Port is reserved.");
    EXPECT_EQ(report, 0);

    // The device still works: the job never touched its port.
    int64_t integration = 0;
    EXPECT_EQ(VX640_GetIntegrationTime(device, &integration), VX640NET_OK) << abitest::LastError();

    // Once the device is closed the port is free: the query runs (and finds no console there).
    EXPECT_EQ(VX640Net_DeviceClose(device), VX640NET_OK);
    EXPECT_EQ(DBUpdate_Query(port.c_str(), &options, 0, &report), VX640NET_OK) << abitest::LastError();
    EXPECT_NE(report, 0);
    DBUpdateResultInfo info;
    info.struct_size = sizeof info;
    EXPECT_EQ(DBUpdate_GetResultInfo(report, &info), VX640NET_OK);
    EXPECT_NE(info.status, DBUPDATE_STATUS_BUSY);
    EXPECT_EQ(DBUpdate_ResultDestroy(report), VX640NET_OK);
    EXPECT_EQ(VX640Net_ManagerDestroy(manager), VX640NET_OK);
}

}  // namespace

#endif
