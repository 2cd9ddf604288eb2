// make-rbl: wraps a payload file into a valid .rbl firmware package, for trying the update
// family against a simulator or a real board's console.
//   make-rbl [--name TEXT] [--version TEXT] [--time UNIX_SECONDS] [--raw-size N] PAYLOAD OUT.rbl
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <string>

#include "support/rbl_builder.hpp"

namespace {

int Usage() {
    std::cerr
        << "usage: make-rbl [--name TEXT] [--version TEXT] [--time UNIX_SECONDS] [--raw-size N] PAYLOAD OUT.rbl\n";
    return 2;
}

bool ParseUInt32(const char* text, uint32_t& value) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0' || v > 0xFFFFFFFFull) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    corvane::testsupport::RblBuilder builder;
    std::string in, out;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--name" && hasValue)
            builder.name = argv[++i];
        else if (arg == "--version" && hasValue)
            builder.version = argv[++i];
        else if (arg == "--time" && hasValue) {
            if (!ParseUInt32(argv[++i], builder.buildTime)) return Usage();
        } else if (arg == "--raw-size" && hasValue) {
            if (!ParseUInt32(argv[++i], builder.rawSize)) return Usage();
        } else if (!arg.empty() && arg[0] == '-')
            return Usage();
        else if (in.empty())
            in = arg;
        else if (out.empty())
            out = arg;
        else
            return Usage();
    }
    if (in.empty() || out.empty()) return Usage();
    if (builder.name.size() > 16 || builder.version.size() > 24) {
        std::cerr << "make-rbl: the name takes at most 16 and the version at most 24 characters\n";
        return 2;
    }

    std::ifstream source(in, std::ios::binary);
    if (!source) {
        std::cerr << "make-rbl: cannot read " << in << "\n";
        return 1;
    }
    builder.payload.assign(std::istreambuf_iterator<char>(source), std::istreambuf_iterator<char>());
    if (builder.payload.empty() || builder.payload.size() > 0xFFFFFFFFull) {
        std::cerr << "make-rbl: the payload must hold 1 to 4294967295 bytes\n";
        return 1;
    }
    const auto file = builder.Build();
    std::ofstream target(out, std::ios::binary | std::ios::trunc);
    target.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    if (!target.flush()) {
        std::cerr << "make-rbl: cannot write " << out << "\n";
        return 1;
    }
    std::cout << out << ": " << file.size() << " bytes, payload CRC-32 0x" << std::hex << std::setw(8)
              << std::setfill('0') << corvane::testsupport::GetUInt32(file, 76) << "\n";
    return 0;
}
