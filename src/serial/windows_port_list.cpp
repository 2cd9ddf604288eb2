// Windows: the port names from the serial-device map in the registry, and the device descriptions
// from SetupAPI. SetupAPI is bound from the system directory at first use, so the library loads
// it only when descriptions are asked for.
#ifdef _WIN32

#  ifndef NOMINMAX
#    define NOMINMAX
#  endif
#  include <windows.h>
// After windows.h, which it needs.
#  include <setupapi.h>

#  include <mutex>
#  include <vector>

#  include "common/errors.hpp"
#  include "serial/port_text.hpp"
#  include "serial/serial_port_discovery.hpp"

namespace corvane::serial {

namespace {

std::string RegistryText(const void* data, DWORD byteCount) {
    return DecodeRegistryText(std::span(static_cast<const uint8_t*>(data), byteCount));
}

struct SetupApi {
    decltype(&::SetupDiGetClassDevsW) getClassDevs = nullptr;
    decltype(&::SetupDiEnumDeviceInfo) enumDeviceInfo = nullptr;
    decltype(&::SetupDiOpenDevRegKey) openDevRegKey = nullptr;
    decltype(&::SetupDiGetDeviceRegistryPropertyW) getDeviceRegistryProperty = nullptr;
    decltype(&::SetupDiDestroyDeviceInfoList) destroyDeviceInfoList = nullptr;

    bool Complete() const {
        return getClassDevs && enumDeviceInfo && openDevRegKey && getDeviceRegistryProperty && destroyDeviceInfoList;
    }
};

template <class F>
void Bind(HMODULE module, const char* name, F& target) {
    target = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

// The bound functions, or nullptr when setupapi.dll or one of them is missing. The module stays
// loaded for the life of the process.
const SetupApi* LoadSetupApi() {
    static SetupApi api;
    static bool loaded = false;
    static std::once_flag once;
    std::call_once(once, [] {
        HMODULE module = ::LoadLibraryExW(L"setupapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (module == nullptr) return;
        Bind(module, "SetupDiGetClassDevsW", api.getClassDevs);
        Bind(module, "SetupDiEnumDeviceInfo", api.enumDeviceInfo);
        Bind(module, "SetupDiOpenDevRegKey", api.openDevRegKey);
        Bind(module, "SetupDiGetDeviceRegistryPropertyW", api.getDeviceRegistryProperty);
        Bind(module, "SetupDiDestroyDeviceInfoList", api.destroyDeviceInfoList);
        loaded = api.Complete();
    });
    return loaded ? &api : nullptr;
}

// The device's "PortName" value when it is a plain string, else the empty text.
std::string ReadPortName(const SetupApi& api, HDEVINFO set, SP_DEVINFO_DATA& device) {
    HKEY key = api.openDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == nullptr || key == reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE)) return {};
    wchar_t buffer[256];
    DWORD type = 0;
    DWORD size = sizeof buffer;
    const LONG rc = ::RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    ::RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ) return {};
    std::string name = RegistryText(buffer, size);
    return name.substr(0, name.find('\0'));
}

// The device description, or nothing when it is absent, empty or implausibly large.
bool ReadDescription(const SetupApi& api, HDEVINFO set, SP_DEVINFO_DATA& device, std::string& description) {
    DWORD required = 0;
    api.getDeviceRegistryProperty(set, &device, SPDRP_DEVICEDESC, nullptr, nullptr, 0, &required);
    if (required == 0 || required > 65536) return false;
    std::vector<BYTE> bytes(required);
    if (!api.getDeviceRegistryProperty(set, &device, SPDRP_DEVICEDESC, nullptr, bytes.data(), required, nullptr))
        return false;
    description = RegistryText(bytes.data(), required);
    return true;
}

}  // namespace

std::vector<std::string> GetPlatformPortNames() {
    HKEY key = nullptr;
    const LONG open = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE, &key);
    if (open == ERROR_FILE_NOT_FOUND) return {};  // the map exists only while a port does
    if (open != ERROR_SUCCESS)
        throw IoError("Cannot list the serial ports (registry error " + std::to_string(open) + ").");

    std::vector<std::string> names;
    LONG rc = ERROR_SUCCESS;
    for (DWORD index = 0;; ++index) {
        wchar_t valueName[256];
        DWORD valueNameLength = 256;
        wchar_t data[256];
        DWORD type = 0;
        DWORD size = sizeof data;
        rc = ::RegEnumValueW(key, index, valueName, &valueNameLength, nullptr, &type, reinterpret_cast<BYTE*>(data),
                             &size);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc == ERROR_MORE_DATA) continue;  // not a port name of any plausible length
        if (rc != ERROR_SUCCESS) break;
        if (type != REG_SZ) continue;
        std::string name = RegistryText(data, size);
        name = name.substr(0, name.find('\0'));
        if (!name.empty()) names.push_back(std::move(name));
    }
    ::RegCloseKey(key);
    if (rc != ERROR_NO_MORE_ITEMS)
        throw IoError("Cannot list the serial ports (registry error " + std::to_string(rc) + ").");
    return names;
}

namespace WindowsPortDescriptions {

PortDescriptionMap Read() {
    PortDescriptionMap map;
    const SetupApi* api = LoadSetupApi();
    if (api == nullptr) return map;

    HDEVINFO set = api->getClassDevs(nullptr, nullptr, nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
    if (set == INVALID_HANDLE_VALUE) return map;
    struct SetGuard {
        const SetupApi* api;
        HDEVINFO set;
        ~SetGuard() { api->destroyDeviceInfoList(set); }
    } guard{api, set};

    for (DWORD index = 0;; ++index) {
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        if (!api->enumDeviceInfo(set, index, &device)) break;
        const std::string portName = ReadPortName(*api, set, device);
        if (IsBlank(portName)) continue;
        std::string description;
        if (!ReadDescription(*api, set, device, description)) continue;
        map.insert_or_assign(portName, std::move(description));  // a later device wins
    }
    return map;
}

}  // namespace WindowsPortDescriptions

}  // namespace corvane::serial

#endif  // _WIN32
