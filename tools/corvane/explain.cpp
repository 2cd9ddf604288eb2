/*
 * Turns numeric result, status and stage codes from the library into short words for programs and
 * English wording for people. Explain builds one line for a failed operation and tries the most
 * specific wording first: a device refusal, whose hex numbers ParseDeviceRefusal picks out of the
 * library message, then package file and firmware console cases, then the general result table.
 * The update functions look up a status or stage in tables of their own. Nothing is kept between
 * calls, and a code that no table lists leads to a fallback value, not an error.
 */
#include "explain.hpp"

#include <corvane/corvane.h>
#include <fmt/core.h>

#include <cctype>
#include <tuple>
#include <vector>

namespace corvane::tool {

namespace {

// The pointers refer to string literals, so a row owns nothing and its address stays valid for the
// whole run. Only the advice goes through WithPort; a {port} written into a cause would be printed
// as it stands.
struct ResultRow {
    int32_t result;
    const char* word;    // JSON class
    const char* cause;   // what happened, in English
    const char* advice;  // what to try; {port} is replaced by the port
};

// One row per library result code. A device refusal has its own wording below.
constexpr ResultRow kResults[] = {
    {VX640NET_INVALID_ARGUMENT, "invalid_argument", "the library refused a value as missing or out of range",
     "check the value against `corvane get --list` and the sensor's ranges (`corvane info {port}`)"},
    {VX640NET_INVALID_HANDLE, "invalid_handle", "the device handle is not valid for this call",
     "this is a fault of the tool; please report it with the command line"},
    {VX640NET_BUFFER_ERROR, "buffer_error", "an output buffer was too small",
     "this is a fault of the tool; please report it with the command line"},
    {VX640NET_NOT_FOUND, "not_found", "the device, item or sensor was not found, or the device's identity differs",
     "check that PORT is the device you mean (`corvane discover`)"},
    {VX640NET_BUSY, "busy", "the device is busy with another operation",
     "wait for the other operation (another corvane command or program) to end, then try again"},
    {VX640NET_CANCELLED, "cancelled", "it was cancelled", "run the command again when you are ready"},
    {VX640NET_TIMEOUT, "timeout", "the device did not answer in time",
     "check that it is powered and connected, that {port} is its port (`corvane discover`) and that no other "
     "device answers there"},
    {VX640NET_IO_ERROR, "io_error", "the port could not be opened, failed or went away",
     "check that the port exists (`corvane ports`), that no other program holds it, that you may open it "
     "(docs/udev.md) and that the cable is plugged in"},
    {VX640NET_INVALID_DATA, "invalid_data", "the reply or file was corrupt or incomplete",
     "check the cable and the connection; for a package, rebuild or download it again"},
    {VX640NET_DEVICE_ERROR, "device_error", "the device refused the request",
     "check the value and the device's documentation"},
    {VX640NET_INVALID_STATE, "invalid_state", "the device is not ready for this",
     "let the running operation finish, or reconnect the device, then try again"},
    {VX640NET_INTERNAL_ERROR, "internal_error", "the library failed unexpectedly",
     "please report it with the command line and the library's message"},
};

// Returns null for a code without a row. VX640NET_OK is such a code, so callers must test the
// pointer before they read the row.
const ResultRow* FindResult(int32_t result) {
    for (const auto& row : kResults)
        if (row.result == result) return &row;
    return nullptr;
}

// Replaces each {port} in the text. With port "COM3", "`corvane info {port}`" becomes "`corvane
// info COM3`"; with an empty port it becomes "`corvane info PORT`", the placeholder that the fixed
// advice texts also use.
std::string WithPort(std::string text, const std::string& port) {
    const std::string key = "{port}";
    const std::string name = port.empty() ? std::string("PORT") : port;
    // The next search starts behind the inserted name, so a port name that itself contained {port}
    // could not make the loop run forever.
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + name.size()))
        text.replace(at, key.size(), name);
    return text;
}

// Cause and advice of a device refusal from its fields.
std::pair<std::string, std::string> ExplainRefusal(const DeviceRefusal& r, const Operation& op) {
    // A negative reg means that the message gave no register, which is how ParseDeviceRefusal
    // marks the form with three numbers.
    const bool board = r.reg >= 0;
    // The function codes that count as a write differ between the two forms, so board must be
    // settled first. Any other code is worded as a read further down.
    const bool write = board ? r.function == 0xA4 || r.function == 0x84 : r.function == 0x86;
    const std::string fields =
        board ? fmt::format("function 0x{:02X}, register 0x{:04X}, error code 0x{:04X}", r.function, r.reg, r.code)
              : fmt::format("function 0x{:02X}, error code 0x{:04X}", r.function, r.code);
    // This test comes first because the refused request was then the unlock and not the write
    // itself, so the write wordings below would blame the value instead of the pass phrase.
    if (op.protectedWrite && op.unlockRefused)
        return {fmt::format("the device refused the unlock ({}): the pass phrase is wrong", fields),
                "give the device's pass phrase with --pass-phrase-file FILE (the simulator's default is in "
                "sim/README.md)"};
    // Tested before the write cases, so a sensor that lacks an item is reported as such even when
    // the request was a write. With a register present, code 1 falls through to the general
    // wordings.
    if (r.code == 1 && !board)
        return {fmt::format("the device does not support this item ({})", fields),
                "this sensor or firmware lacks it; `corvane info PORT` lists what the device has"};
    // Reached only when unlockRefused is false, which is why the text can say that the pass phrase
    // was right.
    if (write && op.protectedWrite)
        return {fmt::format("the device accepted the unlock but refused the write ({})", fields),
                "check the value against the device's range; the pass phrase was right"};
    if (write)
        return {fmt::format("the device refused the write ({})", fields),
                "check the value against the device's range (`corvane get --list`)"};
    return {fmt::format("the device refused the read ({})", fields), "the device may not have this item"};
}

}  // namespace

// Collects the 0x numbers of the message in order and ignores the words and decimal numbers around
// them. Only their count decides the outcome: three give a refusal without a register, four give
// one with a register, and any other count gives nullopt. A change in how many hex numbers the
// message holds therefore changes the result.
std::optional<DeviceRefusal> ParseDeviceRefusal(std::string_view text) {
    std::vector<int> numbers;
    // Adding to i, rather than subtracting from size(), avoids unsigned wraparound on texts
    // shorter than two characters. It also guarantees that at least one character follows the 0x.
    for (size_t i = 0; i + 2 < text.size(); ++i) {
        if (text[i] != '0' || (text[i + 1] != 'x' && text[i + 1] != 'X')) continue;
        size_t j = i + 2;
        int value = 0;
        // The cast to unsigned char is required, because isxdigit and tolower are undefined for
        // negative char values such as bytes of non-ASCII text.
        while (j < text.size() && std::isxdigit(static_cast<unsigned char>(text[j]))) {
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[j])));
            // Worked example for "0x1F": the 1 gives 1, then the lowered f gives 1 * 16 + 15 = 31.
            value = value * 16 + (c <= '9' ? c - '0' : c - 'a' + 10);
            // Stopping here keeps a long run of digits from overflowing int: the value can reach
            // at most 0xFFFF * 16 + 15 before the loop ends.
            if (value > 0xFFFF) break;
            ++j;
        }
        // A 0x without a hex digit behind it, as in "0xz", is not counted as a number.
        if (j == i + 2) continue;
        numbers.push_back(value);
        // The loop's ++i then lands on the first character not yet consumed. In "0x10 0x20" the
        // digits end at j = 4, i becomes 3, and scanning resumes at the space.
        i = j - 1;
    }
    // The -1 stands for the absent register; real values are never negative, so ExplainRefusal can
    // tell the two forms apart by sign.
    if (numbers.size() == 3) return DeviceRefusal{numbers[0], numbers[1], -1, numbers[2]};
    if (numbers.size() == 4) return DeviceRefusal{numbers[0], numbers[1], numbers[2], numbers[3]};
    return std::nullopt;
}

// OK is answered before the lookup because the table has no row for it. An unlisted code shares
// the word of VX640NET_INTERNAL_ERROR, so a reader of the word alone cannot tell the two apart.
std::string ResultClass(int32_t result) {
    if (result == VX640NET_OK) return "ok";
    const ResultRow* row = FindResult(result);
    return row != nullptr ? row->word : "internal_error";
}

// The order of the branches matters: each one is more specific than the table lookup near the end
// and would be hidden if that came first. The library message is searched for refusal numbers
// only; its text is not copied into the answer.
std::string Explain(int32_t result, const Operation& op, std::string_view libraryMessage) {
    std::string cause, advice;
    std::optional<DeviceRefusal> refusal;
    // Messages of other results are not parsed, since three or four hex numbers in them would be
    // mistaken for a refusal. A refused unlock is parsed whatever the result code is.
    if (result == VX640NET_DEVICE_ERROR || op.unlockRefused) refusal = ParseDeviceRefusal(libraryMessage);
    // The unlock was refused but the message held no usable numbers, so the wording leaves out the
    // function and error code that ExplainRefusal would show.
    if (op.protectedWrite && op.unlockRefused && !refusal) {
        cause = "the device did not accept the unlock: the pass phrase is wrong";
        advice =
            "give the device's pass phrase with --pass-phrase-file FILE (the simulator's default is in "
            "sim/README.md)";
    } else if (refusal) {
        // These texts do not pass through WithPort, so they must spell PORT out and not use
        // {port}.
        std::tie(cause, advice) = ExplainRefusal(*refusal, op);
    } else if (op.packageFile &&
               (result == VX640NET_INVALID_DATA || result == VX640NET_IO_ERROR || result == VX640NET_NOT_FOUND)) {
        // A wrong extension outranks the result code, as the name alone explains the failure. Of
        // the remaining results, only INVALID_DATA speaks about the contents; IO_ERROR and
        // NOT_FOUND both mean that the file could not be read.
        cause = op.wrongExtension ? "a package file's name must end in .rbl"
                : result == VX640NET_INVALID_DATA
                    ? "the file is not a valid .rbl package (its identification, lengths or CRC-32 values do not match)"
                    : "the file could not be read";
        advice = op.wrongExtension ? "for a firmware image, make a package first: `corvane package make IMAGE OUT.rbl "
                                     "--version V`"
                 : result == VX640NET_INVALID_DATA ? "build it again with `corvane package make` or download it again"
                                                   : "check the path, that it ends in .rbl, and that you may read it";
    } else if (result == VX640NET_TIMEOUT && op.firmwareConsole) {
        // The table's timeout advice speaks of any device on the port; here the likely mix-up is
        // between the board's two ports, so the advice names both.
        cause = "the firmware console did not answer in time";
        advice = WithPort(
            "check that {port} is the board's firmware console (not its LED control port) and "
            "that the board is powered",
            op.port);
    } else if (const ResultRow* row = FindResult(result)) {
        cause = row->cause;
        advice = WithPort(row->advice, op.port);
        // Replaces only the cause, because the table's wording about a corrupt reply or file says
        // nothing of the unlock. The advice from the row stays.
        if (result == VX640NET_INVALID_DATA && op.protectedWrite)
            cause = "the device did not acknowledge the unlock or the write as expected";
    } else {
        // Keeps the raw number in the text, since no row can name it.
        cause = fmt::format("the library returned result {}", result);
        advice = "please report it with the command line";
    }
    // Every branch above sets both strings, so the line has the form "what: cause; advice" without
    // an empty part.
    return fmt::format("{}: {}; {}", op.what, cause, advice);
}

namespace {

// The word is the token for programs and the text is the phrase for people. The advice may hold
// {port} or be empty, as it is for success.
struct StatusRow {
    int32_t status;
    const char* word;
    const char* text;
    const char* advice;
};

constexpr StatusRow kStatuses[] = {
    {DBUPDATE_STATUS_SUCCEEDED, "succeeded", "succeeded", ""},
    {DBUPDATE_STATUS_BUSY, "busy", "the port is busy with another update or query",
     "wait for it to end, then try again"},
    {DBUPDATE_STATUS_PORT_UNAVAILABLE, "port_unavailable", "the port could not be opened",
     "check that the port exists (`corvane ports`) and that no other program holds it"},
    {DBUPDATE_STATUS_QUERY_TIMEOUT, "query_timeout", "the firmware console did not answer the version query",
     "check that {port} is the board's firmware console (not its LED control port) and that the board is powered; "
     "try --terminator cr or crlf"},
    {DBUPDATE_STATUS_UNRECOGNIZED_REPLY, "unrecognized_reply", "the console's reply was not a version report",
     "check that {port} is a firmware console and the --terminator the board expects"},
    {DBUPDATE_STATUS_HANDSHAKE_TIMEOUT, "handshake_timeout", "the board did not start the transfer",
     "check that the board is in its firmware console; a longer --start-timeout may help"},
    {DBUPDATE_STATUS_DEVICE_CANCELLED, "device_cancelled", "the board cancelled the transfer",
     "check that the package is meant for this board (`corvane package info FILE`)"},
    {DBUPDATE_STATUS_DEVICE_REJECTED, "device_rejected", "the board rejected the firmware",
     "check that the package is meant for this board (`corvane package info FILE`)"},
    {DBUPDATE_STATUS_TRANSFER_FAILED, "transfer_failed", "the transfer failed",
     "check the cable, then run the update again"},
    {DBUPDATE_STATUS_RECONNECT_FAILED, "reconnect_failed", "the board did not come back after the update",
     "power the board off and on, then run `corvane query {port}`"},
    {DBUPDATE_STATUS_VERIFICATION_FAILED, "verification_failed", "the board reports another version than the package",
     "run `corvane query {port}`; run the update again if the version is wrong"},
    {DBUPDATE_STATUS_RESULT_UNCONFIRMED, "result_unconfirmed", "the board did not confirm the result",
     "run `corvane query {port}` once the board has restarted"},
    {DBUPDATE_STATUS_CANCELLED, "cancelled", "cancelled", "run the update again when you are ready"},
    {DBUPDATE_STATUS_AWAITING_MANUAL_VERIFICATION, "awaiting_manual_verification",
     "transferred; awaiting manual verification", "run `corvane query {port}` once the board has restarted"},
};

// Null means that the status has no row; each caller picks its own fallback.
const StatusRow* FindStatus(int32_t status) {
    for (const auto& row : kStatuses)
        if (row.status == status) return &row;
    return nullptr;
}

// Stages report progress, not failure, so unlike StatusRow there is no advice to give.
struct StageRow {
    int32_t stage;
    const char* word;
    const char* text;
};

constexpr StageRow kStages[] = {
    {DBUPDATE_STAGE_QUERYING, "querying", "asking the board for its firmware version"},
    {DBUPDATE_STAGE_ENTERING_UPDATE, "entering_update", "switching the board to update mode"},
    {DBUPDATE_STAGE_TRANSFERRING, "transferring", "sending the package"},
    {DBUPDATE_STAGE_FINISHING_TRANSFER, "finishing_transfer", "finishing the transfer"},
    {DBUPDATE_STAGE_WAITING_FOR_DEVICE, "waiting_for_device", "listening to the board"},
    {DBUPDATE_STAGE_RECONNECTING, "reconnecting", "reconnecting to the board"},
    {DBUPDATE_STAGE_VERIFYING, "verifying", "checking the new version"},
    {DBUPDATE_STAGE_COMPLETED, "completed", "completed"},
    {DBUPDATE_STAGE_AWAITING_MANUAL_VERIFICATION, "awaiting_manual_verification", "awaiting manual verification"},
};

const StageRow* FindStage(int32_t stage) {
    for (const auto& row : kStages)
        if (row.stage == stage) return &row;
    return nullptr;
}

}  // namespace

// Returns the text without port substitution, so texts in kStatuses must not contain {port}. An
// unlisted status keeps its number, for example "unknown status 99".
std::string UpdateStatusText(int32_t status) {
    const StatusRow* row = FindStatus(status);
    return row != nullptr ? row->text : fmt::format("unknown status {}", status);
}

// Unlike UpdateStatusText, the fallback drops the number, so all unlisted statuses look the same
// here.
std::string UpdateStatusWord(int32_t status) {
    const StatusRow* row = FindStatus(status);
    return row != nullptr ? row->word : "unknown";
}

// An empty string comes back both for success and for an unlisted status, so a caller should leave
// out the advice when it is empty and not take that as proof of success.
std::string UpdateStatusAdvice(int32_t status, const std::string& port) {
    const StatusRow* row = FindStatus(status);
    return row != nullptr ? WithPort(row->advice, port) : std::string();
}

// An unlisted stage still gives a printable progress text with its number, such as "stage 42".
std::string UpdateStageText(int32_t stage) {
    const StageRow* row = FindStage(stage);
    return row != nullptr ? row->text : fmt::format("stage {}", stage);
}

std::string UpdateStageWord(int32_t stage) {
    const StageRow* row = FindStage(stage);
    return row != nullptr ? row->word : "unknown";
}

}  // namespace corvane::tool
