// The .rbl package: CRC-32, every header check with its message and order, the values taken
// from a good header, and loading from a path.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "support/rbl_builder.hpp"
#include "update/rbl_package.hpp"

using corvane::AccessDeniedError;
using corvane::ArgumentError;
using corvane::ArgumentOutOfRangeError;
using corvane::InvalidDataError;
using corvane::IoError;
using corvane::update::RblPackage;
using corvane::update::RblPackageReader;
namespace ts = corvane::testsupport;

namespace {

std::vector<uint8_t> Ascii(const std::string& s) { return {s.begin(), s.end()}; }

const std::string kTooShort = "RBL 文件不包含完整的 96 字节包头和载荷。";
const std::string kBadId = "RBL 文件标识无效。";
const std::string kBadHeaderCrc = "RBL 包头 CRC32 校验失败。";
const std::string kBadLength = "RBL 包内长度与文件长度不符，或原始长度无效。";
const std::string kBadBodyCrc = "RBL 载荷 CRC32 校验失败。";
const std::string kNotRbl = "请选择 .rbl 固件包。";

std::string ParseError(const std::vector<uint8_t>& file) {
    try {
        RblPackageReader::Parse(file, "x.rbl");
    } catch (const InvalidDataError& e) {
        return e.what();
    }
    return "<parsed>";
}

TEST(RblCrc32, StandardVectorsAndRanges) {
    EXPECT_EQ(RblPackageReader::Crc32({}), 0u);
    EXPECT_EQ(RblPackageReader::Crc32(Ascii("123456789")), 0xCBF43926u);
    EXPECT_EQ(RblPackageReader::Crc32(Ascii("The quick brown fox jumps over the lazy dog")), 0x414FA339u);

    const auto data = Ascii("xx123456789yy");
    EXPECT_EQ(RblPackageReader::Crc32(data, 2, 9), 0xCBF43926u);
    EXPECT_EQ(RblPackageReader::Crc32(data, data.size(), 0), 0u);
    EXPECT_THROW(RblPackageReader::Crc32(data, 5, 9), ArgumentOutOfRangeError);
    EXPECT_THROW(RblPackageReader::Crc32(data, data.size() + 1, 0), ArgumentOutOfRangeError);

    // The table-driven CRC agrees with a bitwise one over every byte value and odd lengths.
    const auto pattern = ts::PatternPayload(10007);
    EXPECT_EQ(RblPackageReader::Crc32(pattern), ts::ReferenceCrc32(pattern));
}

TEST(RblCrc32, UInt32IsLittleEndianAndBounded) {
    const std::vector<uint8_t> b{0x78, 0x56, 0x34, 0x12, 0xFF};
    EXPECT_EQ(RblPackageReader::UInt32(b, 0), 0x12345678u);
    EXPECT_EQ(RblPackageReader::UInt32(b, 1), 0xFF123456u);
    EXPECT_THROW(RblPackageReader::UInt32(b, 2), ArgumentOutOfRangeError);
    EXPECT_THROW(RblPackageReader::UInt32(b, SIZE_MAX), ArgumentOutOfRangeError);
}

struct Malformed {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> edit;
    const std::string* message;
};

TEST(RblParse, EveryCheckHasItsMessageInOrder) {
    ts::RblBuilder builder;
    builder.payload = ts::PatternPayload(300);
    const auto good = builder.Build();
    auto putFixed = [](std::size_t offset, uint32_t value) {
        return [=](std::vector<uint8_t>& f) {
            ts::PutUInt32(f, offset, value);
            ts::FixHeaderCrc(f);
        };
    };
    const std::vector<Malformed> cases = {
        {"empty", [](auto& f) { f.clear(); }, &kTooShort},
        {"header only, 96 bytes", [](auto& f) { f.resize(96); }, &kTooShort},
        {"95 bytes", [](auto& f) { f.resize(95); }, &kTooShort},
        {"RBL then a non-zero byte",
         [](auto& f) {
             f[3] = 0x01;
             ts::FixHeaderCrc(f);
         },
         &kBadId},
        {"lower-case rbl",
         [](auto& f) {
             f[0] = 'r';
             ts::FixHeaderCrc(f);
         },
         &kBadId},
        {"identification checked before the header CRC", [](auto& f) { f[1] = 'X'; }, &kBadId},
        {"header byte changed", [](auto& f) { f[20] ^= 0x01; }, &kBadHeaderCrc},
        {"header CRC field changed", [](auto& f) { f[92] ^= 0x80; }, &kBadHeaderCrc},
        {"header CRC checked before the lengths", [](auto& f) { ts::PutUInt32(f, 88, 1); }, &kBadHeaderCrc},
        {"payload size one more", putFixed(88, 301), &kBadLength},
        {"payload size one less", putFixed(88, 299), &kBadLength},
        {"payload size near 2^32 (no wrap-around)", putFixed(88, 0xFFFFFFFFu), &kBadLength},
        {"unpacked size 0", putFixed(84, 0), &kBadLength},
        {"a byte appended", [](auto& f) { f.push_back(0); }, &kBadLength},
        {"lengths checked before the payload CRC",
         [](auto& f) {
             f.push_back(0);
             f[100] ^= 1;
         },
         &kBadLength},
        {"payload byte changed", [](auto& f) { f.back() ^= 0x01; }, &kBadBodyCrc},
        {"payload CRC field changed", putFixed(76, 0x12345678u), &kBadBodyCrc},
    };
    ASSERT_EQ(ParseError(good), "<parsed>");
    for (const auto& c : cases) {
        auto file = good;
        c.edit(file);
        EXPECT_EQ(ParseError(file), *c.message) << c.what;
    }
}

TEST(RblParse, GoodHeaderValues) {
    ts::RblBuilder builder;
    builder.payload = ts::PatternPayload(1000);
    builder.name = " demo\t";
    builder.version = "  V1.2.3  ";
    builder.buildTime = 1714552200;  // 2024-05-01 08:30:00 UTC
    builder.rawSize = 4096;
    const auto file = builder.Build();

    auto source = file;
    const RblPackage p = RblPackageReader::Parse(source, "dir/sub/firmware-v1.rbl");
    source.assign(source.size(), 0);  // the package keeps its own copy
    EXPECT_EQ(p.Bytes(), file);
    EXPECT_EQ(p.FileName(), "firmware-v1.rbl");
    EXPECT_EQ(p.Name(), "demo");
    EXPECT_EQ(p.Version(), "V1.2.3");
    EXPECT_EQ(p.BuildTime().time_since_epoch().count(), 1714552200);
    EXPECT_EQ(p.RawSize(), 4096u);
    EXPECT_EQ(p.PackageSize(), 1000u);
    EXPECT_EQ(p.HeaderCrc(), ts::GetUInt32(file, 92));
    EXPECT_EQ(p.BodyCrc(), ts::ReferenceCrc32(builder.payload));

    EXPECT_EQ(p.Text(0), "V1.2.3");
    EXPECT_EQ(p.Text(1), "demo");
    EXPECT_EQ(p.Text(2), "firmware-v1.rbl");
    EXPECT_EQ(p.Text(3), "2024-05-01T08:30:00.0000000+00:00");
    for (int32_t bad : {-1, 4}) {
        try {
            p.Text(bad);
            ADD_FAILURE() << "selector " << bad;
        } catch (const ArgumentError& e) {
            EXPECT_STREQ(e.what(), "Unknown package field.");
        }
    }
}

TEST(RblParse, TextFieldsAndEdgeSizes) {
    ts::RblBuilder builder;
    builder.payload = {0x42};  // a single payload byte is a complete package
    builder.version = std::string(24, 'v');
    builder.name = std::string(16, 'n');
    builder.buildTime = 0;
    auto p = RblPackageReader::Parse(builder.Build(), "one.rbl");
    EXPECT_EQ(p.Version(), std::string(24, 'v')) << "a full field has no terminating zero";
    EXPECT_EQ(p.Name(), std::string(16, 'n')) << "the name does not run into the version";
    EXPECT_EQ(p.PackageSize(), 1u);
    EXPECT_EQ(p.Text(3), "1970-01-01T00:00:00.0000000+00:00");

    auto file = builder.Build();
    file[28] = 0;  // version starting with a zero byte; the rest of the field is ignored
    file[12] = 'a';
    file[13] = 0xE9;  // not ASCII
    file[14] = 0;
    ts::PutUInt32(file, 8, 0xFFFFFFFFu);
    ts::FixHeaderCrc(file);
    p = RblPackageReader::Parse(file, "");
    EXPECT_EQ(p.Version(), "");
    EXPECT_EQ(p.Name(), "a?");
    EXPECT_EQ(p.FileName(), "");
    EXPECT_EQ(p.Text(3), "2106-02-07T06:28:15.0000000+00:00") << "the build time is unsigned";
}

class RblReadFromPath : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef _WIN32
        std::random_device random;
        const auto base = std::filesystem::temp_directory_path();
        for (int i = 0; i < 100 && dir_.empty(); ++i) {
            const auto candidate = base / ("corvane-rbl-" + std::to_string(random()));
            if (std::filesystem::create_directory(candidate)) dir_ = candidate.string();
        }
        ASSERT_FALSE(dir_.empty());
#else
        char pattern[] = "/tmp/corvane-rbl-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
#endif
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    static std::string ReadError(const std::string& path) {
        try {
            RblPackageReader::Read(path);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "<loaded>";
    }
    std::string dir_;
};

TEST_F(RblReadFromPath, ExtensionIsCheckedFirstAndIgnoresCase) {
    ts::RblBuilder builder;
    builder.payload = ts::PatternPayload(2000);
    const auto file = builder.Build();

    const auto upper = RblPackageReader::Read(Write("APP.RBL", file));
    EXPECT_EQ(upper.FileName(), "APP.RBL");
    EXPECT_EQ(upper.Bytes(), file);
    EXPECT_EQ(RblPackageReader::Read(Write("app.Rbl", file)).FileName(), "app.Rbl");

    // A wrong extension fails before the file is opened: these files do not exist.
    for (const char* name : {"app.bin", "app.rbl.bak", "rbl", "app.rb", "app.rbll", "app.rbl/"})
        EXPECT_EQ(ReadError(dir_ + "/missing/" + name), kNotRbl) << name;
    EXPECT_EQ(ReadError(Write("valid.bin", file)), kNotRbl);
}

TEST_F(RblReadFromPath, FileProblemsAreIoOrAccessErrors) {
    EXPECT_THROW(RblPackageReader::Read(dir_ + "/missing.rbl"), IoError);
    std::filesystem::create_directory(dir_ + "/folder.rbl");
    EXPECT_THROW(RblPackageReader::Read(dir_ + "/folder.rbl"), IoError);

    auto bad = ts::RblBuilder{}.Build();
    bad.back() ^= 0xFF;
    EXPECT_EQ(ReadError(Write("bad.rbl", bad)), kBadBodyCrc) << "contents are checked as by Parse";
    EXPECT_EQ(ReadError(Write("short.rbl", std::vector<uint8_t>(96, 0))), kTooShort);
}

TEST_F(RblReadFromPath, UnreadableFileIsAccessDenied) {
#ifdef _WIN32
    GTEST_SKIP() << "file permissions are set here with POSIX chmod";
#else
    if (::geteuid() == 0) GTEST_SKIP() << "running as root: file permissions are not enforced";
    const auto locked = Write("locked.rbl", ts::RblBuilder{}.Build());
    ::chmod(locked.c_str(), 0);
    EXPECT_THROW(RblPackageReader::Read(locked), AccessDeniedError);
#endif
}

}  // namespace
