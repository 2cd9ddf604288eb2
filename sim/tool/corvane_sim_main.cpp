// corvane-sim: serves simulated VX640 spectrometers and QB730 boards on pseudo-terminals so
// that a host program can be run without hardware. Prints one line per virtual port and serves
// until SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/qb730_simulator.hpp"
#include "sim/vx640_simulator.hpp"
#include "sim/wire.hpp"

namespace {

using namespace corvane::sim;

std::string Hex(std::span<const uint8_t> bytes) { return wire::Hex(bytes); }

void Usage(std::ostream& out) {
    out << "usage: corvane-sim [options]\n"
           "  --vx640 N            simulated spectrometers (default 1)\n"
           "  --qb730 N            simulated LED boards (default 0)\n"
           "  --sensor NAME|ID     sensor of the spectrometers (default S11639-01)\n"
           "  --address A          spectrometer address (default 1)\n"
           "  --board-address A    board address (default 0x51)\n"
           "  --seed N             seed of the synthetic spectra (default 1)\n"
           "  --pass-phrase TEXT   unlock pass phrase of the spectrometers\n"
           "  --access-code TEXT   serial-number access code of the boards (8 characters)\n"
           "  --trigger-delay MS   hardware trigger fires MS after the request; 'never' to disable\n"
           "  --exposure-scale X   fraction of the exposure time the device takes to answer (default 1)\n"
           "  --link-dir DIR       also create DIR/vx640-<n> and DIR/qb730-<n> links to the ports\n"
           "  --fault KIND         every device misbehaves: 'silence' (never answers) or 'hang-up'\n"
           "                       (its port disappears at the first request, like a pulled adapter)\n"
           "  --verbose            print every request and reply (unlock data hidden)\n"
           "  --list-sensors       print the sensors and exit\n";
}

bool ParseNumber(const std::string& text, unsigned long max, unsigned long& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtoul(text.c_str(), &end, 0);
    return !text.empty() && end && *end == '\0' && errno == 0 && out <= max;
}

// Request bytes with the unlock field masked: pass phrases and access codes are never printed.
std::string Masked(const std::vector<uint8_t>& bytes, bool spectrometer) {
    const uint8_t write = spectrometer ? 0xA6 : 0xA4;
    if (bytes.size() > 10 && bytes[1] == write && bytes[2] == 0x00 && bytes[3] == 0x1F)
        return Hex(std::span(bytes).first(8)) + " <" + std::to_string(bytes.size() - 10) + " bytes hidden> " +
               Hex(std::span(bytes).last(2));
    return Hex(bytes);
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long vxCount = 1, qbCount = 0, address = 1, boardAddress = 0x51, seed = 1;
    std::string sensor = "S11639-01", passPhrase, accessCode, linkDir;
    std::optional<std::chrono::milliseconds> triggerDelay = std::chrono::milliseconds(50);
    double exposureScale = 1.0;
    bool verbose = false;
    std::optional<Fault> fault;
    int faultTimes = 1;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "corvane-sim: " << arg << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        auto number = [&](unsigned long max) {
            const std::string v = value();
            unsigned long n;
            if (!ParseNumber(v, max, n)) {
                std::cerr << "corvane-sim: bad value for " << arg << ": " << v << "\n";
                std::exit(2);
            }
            return n;
        };
        if (arg == "--help" || arg == "-h") {
            Usage(std::cout);
            return 0;
        } else if (arg == "--list-sensors") {
            for (const auto& s : SimSensors())
                std::printf("0x%04X %-14s %-14s %2d bit %5d pixels%s\n", s.id, s.name, s.productClass, s.bits, s.pixels,
                            s.cooler ? "  cooler" : "");
            return 0;
        } else if (arg == "--vx640") {
            vxCount = number(64);
        } else if (arg == "--qb730") {
            qbCount = number(64);
        } else if (arg == "--sensor") {
            sensor = value();
            if (!FindSimSensor(sensor)) {
                std::cerr << "corvane-sim: unknown sensor " << sensor << " (see --list-sensors)\n";
                return 2;
            }
        } else if (arg == "--address") {
            address = number(255);
        } else if (arg == "--board-address") {
            boardAddress = number(255);
        } else if (arg == "--seed") {
            seed = number(~0ul);
        } else if (arg == "--pass-phrase") {
            passPhrase = value();
        } else if (arg == "--access-code") {
            accessCode = value();
        } else if (arg == "--trigger-delay") {
            const std::string v = value();
            unsigned long ms;
            if (v == "never")
                triggerDelay.reset();
            else if (ParseNumber(v, 3600000, ms))
                triggerDelay = std::chrono::milliseconds(ms);
            else {
                std::cerr << "corvane-sim: bad value for --trigger-delay: " << v << "\n";
                return 2;
            }
        } else if (arg == "--exposure-scale") {
            exposureScale = std::atof(value().c_str());
        } else if (arg == "--link-dir") {
            linkDir = value();
        } else if (arg == "--fault") {
            const std::string v = value();
            if (v == "silence") {
                fault = Fault::Silence();
                faultTimes = kPersistent;
            } else if (v == "hang-up") {
                fault = Fault::HangUp();
                faultTimes = 1;
            } else {
                std::cerr << "corvane-sim: bad value for --fault: " << v << "\n";
                return 2;
            }
        } else if (arg == "--verbose") {
            verbose = true;
        } else {
            std::cerr << "corvane-sim: unknown option " << arg << "\n";
            Usage(std::cerr);
            return 2;
        }
    }
    if (address == 0 || boardAddress == 0) {
        std::cerr << "corvane-sim: an address must not be 0\n";
        return 2;
    }

    // Every thread started below inherits this mask; the main thread takes the signals.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::mutex printMutex;
    std::vector<std::unique_ptr<Simulator>> sims;
    std::vector<std::string> links;
    auto attach = [&](Simulator& sim, const std::string& label, bool spectrometer) {
        if (!verbose) return;
        sim.SetObserver([&printMutex, label, spectrometer](const RecordedRequest& r) {
            std::lock_guard lock(printMutex);
            std::cout << label << " <- " << Masked(r.bytes, spectrometer);
            if (!r.crcValid) std::cout << "  (bad CRC, ignored)";
            else if (!r.addressed) std::cout << "  (other address, ignored)";
            std::cout << "\n";
            if (r.reply.size() > 48)
                std::cout << label << " -> " << Hex(std::span(r.reply).first(24)) << " ... (" << r.reply.size()
                          << " bytes)\n";
            else if (!r.reply.empty())
                std::cout << label << " -> " << Hex(r.reply) << "\n";
            std::cout.flush();
        });
    };
    try {
        for (unsigned long i = 0; i < vxCount; ++i) {
            Vx640Options o;
            o.sensor = sensor;
            o.address = static_cast<uint8_t>(address);
            o.seed = seed + i;
            char serial[32];
            std::snprintf(serial, sizeof serial, "VX640SIM%04lu", i + 1);
            o.serialNumber = serial;
            if (!passPhrase.empty()) o.passPhrase = passPhrase;
            o.triggerDelay = triggerDelay;
            o.exposureTimeScale = exposureScale;
            auto sim = std::make_unique<Vx640Simulator>(o);
            attach(*sim, "vx640-" + std::to_string(i), true);
            if (fault) sim->AddFault(*fault, faultTimes);
            sim->Start();
            std::cout << "VX640 " << sim->PortPath() << " sensor " << sim->Sensor().name << " address "
                      << address << " serial " << serial << "\n";
            if (!linkDir.empty()) {
                const std::string link = linkDir + "/vx640-" + std::to_string(i);
                std::filesystem::remove(link);
                std::filesystem::create_symlink(sim->PortPath(), link);
                links.push_back(link);
            }
            sims.push_back(std::move(sim));
        }
        for (unsigned long i = 0; i < qbCount; ++i) {
            Qb730Options o;
            o.address = static_cast<uint8_t>(boardAddress);
            char serial[32];
            std::snprintf(serial, sizeof serial, "QB730SIM%04lu", i + 1);
            o.serialNumber = serial;
            if (!accessCode.empty()) o.accessCode = accessCode;
            auto sim = std::make_unique<Qb730Simulator>(o);
            attach(*sim, "qb730-" + std::to_string(i), false);
            if (fault) sim->AddFault(*fault, faultTimes);
            sim->Start();
            std::cout << "QB730 " << sim->PortPath() << " address " << boardAddress << " serial " << serial << "\n";
            if (!linkDir.empty()) {
                const std::string link = linkDir + "/qb730-" + std::to_string(i);
                std::filesystem::remove(link);
                std::filesystem::create_symlink(sim->PortPath(), link);
                links.push_back(link);
            }
            sims.push_back(std::move(sim));
        }
    } catch (const std::exception& e) {
        std::cerr << "corvane-sim: " << e.what() << "\n";
        return 1;
    }
    std::cout << "serving; stop with Ctrl-C" << std::endl;

    int received = 0;
    sigwait(&signals, &received);
    for (auto& sim : sims) sim->Stop();
    for (const auto& link : links) {
        std::error_code ec;
        std::filesystem::remove(link, ec);
    }
    std::cout << "stopped" << std::endl;
    return 0;
}
