// The identity guard of a controller's serial sessions on an in-memory line: after the port
// failed, the next session reads the serial number again before its operation and refuses
// another device. Runs in the Windows suite too, where the port reports one constant node.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "controller/vx640_controller.hpp"
#include "protocol/sender.hpp"
#include "support/read_response.hpp"
#include "support/scripted_port.hpp"

namespace corvane::controller {
namespace {

using testsupport::ScriptedLine;
namespace frames = testsupport::frames;

std::vector<uint8_t> ReadRequest(protocol::FuncItem item) {
    return protocol::VX640Protocol::Sender::GetReadCommand(item);
}

// Answers every read with the payload 00 0A.
ScriptedLine::Answer Payload10(std::span<const uint8_t> request) {
    const uint8_t payload[] = {0x00, 0x0A};
    return frames::ReadReply(request, payload);
}

// Where the port cannot tell one node from another (Windows: a constant node), a session after
// one that ended because the port failed reads the serial number again before its operation:
// another serial number refuses the operation with nothing else sent, and keeps refusing; the
// identified one lets it through, and the sessions after it send nothing extra.
TEST(ControllerIdentityGuard, AfterAPortFailureTheNextSessionChecksTheSerialNumber) {
    struct Case {
        const char* name;
        std::string serialAfter;
        bool proceeds;
    } const cases[] = {{"the same device", "SN-1", true}, {"another device", "SN-2", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto line = std::make_shared<ScriptedLine>();
        line->SetNode(serial::PortNode{});
        std::string serial = "SN-1";
        line->SetResponder([&serial](std::span<const uint8_t> request) -> ScriptedLine::Answer {
            if (request[3] != static_cast<uint8_t>(protocol::FuncItem::SerialNumber)) return Payload10(request);
            const std::vector<uint8_t> text(serial.begin(), serial.end());
            return frames::ReadReply(request, text);
        });
        VX640Controller controller("mem0", line->Factory());
        ASSERT_EQ(controller.GetSerialNumberCore(1), "SN-1");

        const auto requestsOf = [&](auto&& call) {
            const std::size_t before = line->Writes().size();
            call();
            const auto writes = line->Writes();
            return std::vector<std::vector<uint8_t>>(writes.begin() + static_cast<std::ptrdiff_t>(before),
                                                     writes.end());
        };
        const auto read = [&] { return controller.GetADResolution(); };
        EXPECT_EQ(requestsOf(read).size(), 1u);  // nothing extra on an unchanged node

        line->FailNextWrite("unplugged");
        EXPECT_THROW(read(), IoError);
        serial = c.serialAfter;
        for (int session = 0; session < 2; ++session) {
            const auto sent = requestsOf([&] {
                if (c.proceeds) {
                    EXPECT_EQ(read(), 10);
                } else {
                    try {
                        read();
                        ADD_FAILURE() << "another device was used";
                    } catch (const NotFoundError& e) {
                        EXPECT_STREQ(e.what(), "Device serial number changed.");
                    }
                }
            });
            const std::size_t expected = c.proceeds ? (session == 0 ? 2u : 1u) : 1u;
            ASSERT_EQ(sent.size(), expected) << "session " << session;
            if (session == 0 || !c.proceeds) {
                EXPECT_EQ(sent[0], ReadRequest(protocol::FuncItem::SerialNumber));
            }
        }
        EXPECT_EQ(controller.SerialNumber(), "SN-1");
    }
}

}  // namespace
}  // namespace corvane::controller
