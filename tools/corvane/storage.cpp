// corvane storage read / write: the eight 2048-byte user storage blocks.
#include "commands.hpp"
#include "common.hpp"
#include "spectrum.hpp"

#include <fmt/core.h>

#include <memory>

namespace corvane::tool {

namespace {

// Filled by the command-line parser and read by the callbacks. Only the write command offers the
// pass phrase option, so passPhraseFile stays empty for read.
struct StorageOptions {
    std::string port;
    int32_t block = 0;
    std::string file;
    std::optional<std::string> passPhraseFile;
};

// Relies on the items of the user blocks having consecutive numbers: block 0 is the A item itself
// and block 3 is A + 3. The range is not checked here; the BLOCK argument's 0..7 check does that.
int32_t BlockItem(int32_t block) { return VX640_ITEM_INTENSITY_CALIBRATION_CONSTANT_A + block; }

// Reads the block and closes the device before touching the file, so a failed reading leaves an
// existing file as it was.
void RunRead(const StorageOptions& o) {
    Manager manager;
    Device device(manager, VX640NET_PROTOCOL_VX640, o.port);
    std::vector<uint8_t> data(VX640_USER_STORAGE_BLOCK_SIZE);
    size_t count = 0;
    Check(VX640_ReadUserStorage(device.handle(), BlockItem(o.block), data.data(), data.size(), &count),
          fmt::format("read user storage block {} of the VX640 on {}", o.block, o.port));
    device.Close();
    // Only the bytes reported as read are kept, so the file never gets padding from the zeroed
    // buffer.
    data.resize(count);
    WriteFile(o.file, std::string(data.begin(), data.end()));
    if (JsonOutput())
        PrintJson({{"block", o.block}, {"bytes", count}, {"file", o.file}});
    else
        fmt::print("block {}: {} bytes written to {}\n", o.block, count, o.file);
}

// Checks the file and obtains the pass phrase before opening the device, so a wrong input file
// fails without any contact with the spectrometer.
void RunWrite(const StorageOptions& o) {
    const std::string bytes = ReadFileCapped(o.file, VX640_USER_STORAGE_BLOCK_SIZE, "block file");
    const std::vector<uint8_t> data(bytes.begin(), bytes.end());
    // A short file is refused rather than padded: 2047 bytes end in a usage error.
    if (data.size() != VX640_USER_STORAGE_BLOCK_SIZE)
        FailWith(kExitUsage, fmt::format("{} holds {} bytes; a block takes exactly {}", o.file, data.size(),
                                         VX640_USER_STORAGE_BLOCK_SIZE));
    const std::string passPhrase = ReadPassPhrase(o.passPhraseFile);
    Manager manager;
    Device device(manager, VX640NET_PROTOCOL_VX640, o.port);
    // The check also takes the device handle, so it must run before device.Close().
    CheckProtected(
        VX640_WriteUserStorage(device.handle(), BlockItem(o.block), data.data(), data.size(), passPhrase.c_str()),
        device.handle(), passPhrase, fmt::format("write user storage block {} of the VX640 on {}", o.block, o.port));
    device.Close();
    if (JsonOutput())
        PrintJson({{"block", o.block}, {"bytes", data.size()}, {"file", o.file}});
    else
        fmt::print("block {}: {} bytes written from {}\n", o.block, data.size(), o.file);
}

// Binds the arguments shared by both commands to fields of `o`, which must therefore live until
// parsing is done. `read` only chooses the help text for FILE.
void AddBlockArguments(CLI::App* command, StorageOptions& o, bool read) {
    AddPortArgument(command, o.port);
    command->add_option("BLOCK", o.block, "user storage block 0..7")->required()->check(CLI::Range(0, 7));
    command
        ->add_option(
            "FILE", o.file,
            read ? "file to write the block's 2048 bytes to (replaced)" : "file of exactly 2048 bytes to store")
        ->required();
}

}  // namespace

void AddStorageCommand(CLI::App& app) {
    auto* storage = app.add_subcommand("storage", "the eight 2048-byte user storage blocks of a spectrometer");
    storage->require_subcommand(1);
    // The callback's copy of the shared pointer keeps the options alive after this function
    // returns, when CLI11 fills them and runs the command.
    auto readOptions = std::make_shared<StorageOptions>();
    auto* read = storage->add_subcommand("read", "copy a block into FILE");
    AddBlockArguments(read, *readOptions, true);
    read->callback([readOptions] { RunRead(*readOptions); });

    // A separate object, so the two subcommands do not bind their arguments to the same fields.
    auto writeOptions = std::make_shared<StorageOptions>();
    auto* write = storage->add_subcommand("write", "write FILE (2048 bytes) into a block behind the unlock");
    AddBlockArguments(write, *writeOptions, false);
    AddPassPhraseOption(write, writeOptions->passPhraseFile);
    write->callback([writeOptions] { RunWrite(*writeOptions); });
}

}  // namespace corvane::tool
