#pragma once

#include <cstdint>

// Wire texts shared by every part of the HTTP layer. The spellings are the ones sent.
namespace quorvel {

namespace httpversion {
inline constexpr const char* Http10 = "HTTP/1.0";
inline constexpr const char* Http11 = "HTTP/1.1";
}  // namespace httpversion

inline constexpr const char* kCrLf = "\r\n";
inline constexpr const char* kSchemeHttp = "http";
inline constexpr const char* kSchemeHttps = "https";

namespace httpheader {
inline constexpr const char* Host = "Host";
inline constexpr const char* Date = "Date";
inline constexpr const char* ContentLength = "Content-Length";
inline constexpr const char* TransferEncoding = "Transfer-Encoding";
inline constexpr const char* Connection = "Connection";
inline constexpr const char* Accept = "Accept";
inline constexpr const char* AcceptEncoding = "Accept-Encoding";
inline constexpr const char* AcceptRanges = "Accept-Ranges";
inline constexpr const char* ContentType = "Content-Type";
inline constexpr const char* ContentSize = "Content-Size";
inline constexpr const char* ContentEncoding = "Content-Encoding";
inline constexpr const char* ContentRange = "Content-Range";
inline constexpr const char* Authorization = "Authorization";
inline constexpr const char* WwwAuthenticate = "WWW-Authenticate";
inline constexpr const char* Location = "Location";
inline constexpr const char* CacheControl = "Cache-Control";
inline constexpr const char* Pragma = "Pragma";
inline constexpr const char* SetCookie = "Set-Cookie";
inline constexpr const char* Cookie = "Cookie";
inline constexpr const char* Upgrade = "Upgrade";
inline constexpr const char* Referer = "Referer";
inline constexpr const char* Range = "Range";
inline constexpr const char* LastModified = "Last-Modified";
inline constexpr const char* ProxyConnection = "Proxy-Connection";
inline constexpr const char* ProxyAuthenticate = "Proxy-Authenticate";
inline constexpr const char* ProxyAuthorization = "Proxy-Authorization";
inline constexpr const char* SecWebSocketKey = "Sec-WebSocket-Key";
inline constexpr const char* SecWebSocketProtocol = "Sec-WebSocket-Protocol";
inline constexpr const char* SecWebSocketVersion = "Sec-WebSocket-Version";
inline constexpr const char* SecWebSocketAccept = "Sec-WebSocket-Accept";
inline constexpr const char* XForwardedFor = "X-Forwarded-For";
inline constexpr const char* XForwardedProto = "X-Forwarded-Proto";
inline constexpr const char* XForwardedHost = "X-Forwarded-Host";
inline constexpr const char* XQvClientProto = "X-QV-Client-Proto";
inline constexpr const char* UserAgent = "User-Agent";
inline constexpr const char* Origin = "Origin";
}  // namespace httpheader

struct HttpStatus {
    uint32_t code;
    const char* reason;
};

namespace httpstatus {
inline constexpr HttpStatus SwitchingProtocols{101, "Switching Protocols"};
inline constexpr HttpStatus Ok{200, "OK"};
inline constexpr HttpStatus Created{201, "Created"};
inline constexpr HttpStatus Accepted{202, "Accepted"};
inline constexpr HttpStatus PartialContent{206, "Partial Content"};
inline constexpr HttpStatus MovedPermanently{301, "Moved Permanently"};
inline constexpr HttpStatus Found{302, "Found"};
inline constexpr HttpStatus BadRequest{400, "Bad Request"};
inline constexpr HttpStatus Unauthorized{401, "Unauthorized"};
inline constexpr HttpStatus Forbidden{403, "Forbidden"};
inline constexpr HttpStatus NotFound{404, "Not Found"};
inline constexpr HttpStatus MethodNotAllowed{405, "Method Not Allowed"};
inline constexpr HttpStatus Conflict{409, "Conflict"};
inline constexpr HttpStatus UpgradeRequired{426, "Upgrade Required"};
inline constexpr HttpStatus InternalServerError{500, "Internal Server Error"};
inline constexpr HttpStatus NotImplemented{501, "Not Implemented"};
inline constexpr HttpStatus BadGateway{502, "Bad Gateway"};
inline constexpr HttpStatus ServiceUnavailable{503, "Service Unavailable"};
inline constexpr HttpStatus GatewayTimeout{504, "Gateway Timeout"};
}  // namespace httpstatus

inline constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
inline constexpr const char* kWeekdayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

}  // namespace quorvel
