// The link layer's fixed messages about request and reply frames, each text once (the device
// layers above raise some of them too).
#pragma once

namespace corvane::link::messages {

inline constexpr char kRequestTooShort[] = "请求帧长度不足。";
inline constexpr char kResponseTooShort[] = "响应帧长度不足。";
inline constexpr char kResponseAddressMismatch[] = "响应地址与请求不一致。";
inline constexpr char kResponseCrcFailed[] = "响应帧 CRC 校验失败。";
inline constexpr char kResponseLengthMismatch[] = "响应实际长度与声明长度不一致。";
inline constexpr char kSourceOverran[] = "The byte source returned more bytes than asked for.";

}  // namespace corvane::link::messages
