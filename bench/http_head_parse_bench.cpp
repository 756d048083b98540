/*
 * Times a full parse of one response head and one request head, our header class against
 * http_parser on the same bytes. Each side adds up the lengths of the pieces it sees and returns
 * the sum, which DoNotOptimize consumes so that the compiler cannot drop the work. The two sums
 * are never compared with each other. compareHead runs both sides, and its isResponse flag selects
 * the matching mode in each parser.
 */
#include <string>

#include <http_parser.h>

#include "bench/bench_ratio.h"
#include "http/message/message_headers.h"

namespace {

using quorvel::MessageHeaders;

// The empty line at the end closes the head; without it a parser would still be waiting for more
// fields. Both samples are built once at start-up, outside the timed calls.
const std::string kResponseHead =
    "HTTP/1.1 200 OK\r\n"
    "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
    "Server: Apache/2.4.57 (Debian)\r\n"
    "Last-Modified: Wed, 09 Jun 2021 10:18:14 GMT\r\n"
    "ETag: \"2aa6-5c452f5d6b1a4\"\r\n"
    "Accept-Ranges: bytes\r\n"
    "Content-Length: 10918\r\n"
    "Cache-Control: no-cache, no-store, must-revalidate\r\n"
    "Pragma: no-cache\r\n"
    "Set-Cookie: session=8c6f1c0e5e2d4b0fa7d3; Path=/; HttpOnly\r\n"
    "Vary: Accept-Encoding\r\n"
    "Keep-Alive: timeout=5, max=100\r\n"
    "Connection: Keep-Alive\r\n"
    "Content-Type: application/json; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "\r\n";

// Adjacent literals join into one string, so a header may span several of them. The piece with the
// target therefore ends in a space, and CRLF stands only where a header line really ends.
const std::string kRequestHead =
    "GET /api/v1/cameras/42/streams/primary/snapshot?width=1920&height=1080&format=jpeg "
    "HTTP/1.1\r\n"
    "Host: recorder.example.local:8080\r\n"
    "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
    "Gecko)\r\n"
    "Accept: "
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "Referer: http://recorder.example.local:8080/ui/cameras/42\r\n"
    "Authorization: Digest username=\"operator\", realm=\"recorder\", "
    "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
    "uri=\"/api/v1/cameras/42\", response=\"6629fae49393a05397450978507c4ef1\", qop=auth, "
    "nc=00000001, "
    "cnonce=\"0a4f113b0a4f113b\"\r\n"
    "Cookie: session=8c6f1c0e5e2d4b0fa7d3; theme=dark\r\n"
    "Connection: keep-alive\r\n"
    "Cache-Control: no-cache\r\n"
    "\r\n";

// The reference: Debian's libhttp-parser over the same bytes, with callbacks that
// see every field name and value as the parser hands them over.
int onData(http_parser* parser, const char*, size_t length) {
    *static_cast<size_t*>(parser->data) += length;
    // Zero tells http_parser to go on; another value would stop the parse with an error.
    return 0;
}

size_t referenceParse(const std::string& head, http_parser_type type) {
    http_parser_settings settings;
    // Clears every callback, so events without a handler are skipped.
    http_parser_settings_init(&settings);
    settings.on_header_field = onData;
    settings.on_header_value = onData;
    settings.on_url = onData;
    http_parser parser;
    http_parser_init(&parser, type);
    size_t seen = 0;
    // onData writes through this pointer, so it must be set before the parse starts.
    parser.data = &seen;
    http_parser_execute(&parser, &settings, head.data(), head.size());
    return seen;
}

// Ours parses into its owned buffer and then walks every field, as a caller would.
size_t oursParse(const std::string& head, bool isResponse) {
    // Construction and destruction both fall inside the timed call, so the cost of the owned
    // buffer is counted.
    const MessageHeaders headers(head.data(), head.size(), isResponse);
    // Starts from the target's length, as the reference counts the URL through on_url.
    size_t seen = headers.target().length();
    for (const auto& field : headers) {
        seen += field.name().length() + field.value().length();
    }
    return seen;
}

void compareHead(benchmark::State& state, const std::string& head, bool isResponse) {
    quorvel::bench::compareRates(
        state, 1, [&] { benchmark::DoNotOptimize(oursParse(head, isResponse)); },
        [&] {
            benchmark::DoNotOptimize(
                referenceParse(head, isResponse ? HTTP_RESPONSE : HTTP_REQUEST));
        });
    // Size of the head, to relate the rates to the amount of input.
    state.counters["bytes"] = static_cast<double>(head.size());
}

void ResponseHeadAgainstHttpParser(benchmark::State& state) {
    compareHead(state, kResponseHead, true);
}

void RequestHeadAgainstHttpParser(benchmark::State& state) {
    compareHead(state, kRequestHead, false);
}

BENCHMARK(ResponseHeadAgainstHttpParser);
BENCHMARK(RequestHeadAgainstHttpParser);

}  // namespace

BENCHMARK_MAIN();
