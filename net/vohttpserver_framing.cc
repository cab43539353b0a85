/* The HTTP/1.1 framing rules of the embedded server: reason phrases,
 * Content-Length values, the lines of a head and the chunks of a body. */
#include "net/vohttpserver_impl.h"

#include <string.h>

#include "core/brstr.h"

namespace vohttpserver {

namespace {

// One row of the phrase table: a status code and the reason text phraseOf returns for it.
struct Phrase {
    int code;
    const char *text;
};
const Phrase kPhrases[] = {
    {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"},
    {202, "Accepted"}, {203, "Non-Authoritative Information"}, {204, "No Content"},
    {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
    {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
    {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"},
    {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"},
    {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
    {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
    {408, "Request Time-out"}, {409, "Conflict"}, {410, "Gone"},
    {411, "Length Requrired"}, {412, "Precondition Failed"},
    {413, "Request Entity Too Large"}, {414, "Request-URI Too Large"},
    {415, "Unsupported Media Type"}, {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"}, {431, "Request Header Fields Too Large"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
    {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Time-out"},
    {505, "HTTP Version Not Supported"},
};
} // namespace

const char *phraseOf(int code)
{
    // Exact matches are tried first by a linear scan; e.g. 404 gives "Not Found", while 418, which
    // has no row, falls through to its class phrase "Client Error".
    for (const Phrase &p : kPhrases)
        if (p.code == code)
            return p.text;
    // The class fallbacks test only upper bounds, in order, so any unlisted code below 300 (1xx
    // and negatives included) gets "OK", and anything from 500 up gets "Server Error".
    if (code < 300)
        return "OK";
    if (code < 400)
        return "Redirection";
    if (code < 500)
        return "Client Error";
    return "Server Error";
}

// A null string counts as holding no line break, so an absent optional text passes.
bool hasCrLf(const char *s) { return s && strpbrk(s, "\r\n") != nullptr; }

int64_t parseLength(const char *v)
{
    while (*v == ' ' || *v == '\t')
        v++;
    int64_t n = 0;
    int digits = 0;
    for (; *v >= '0' && *v <= '9'; v++) {
        // Capping at 18 digits keeps n below 10^18, inside int64_t, so n * 10 cannot overflow; a
        // 19th digit returns -1 at once.
        if (++digits > 18)
            return -1;
        n = n * 10 + (*v - '0');
    }
    while (*v == ' ' || *v == '\t')
        v++;
    // No digits, or anything but blanks after them, is refused; e.g. " 42\t" gives 42, while "",
    // "4a" and "4 2" give -1.
    return (digits == 0 || *v) ? -1 : n;
}

int lineAt(const char *p, int n, int *eol, int *endLen)
{
    const char *cr = static_cast<const char *>(memchr(p, '\r', (size_t)n));
    // LF is searched only before the first CR, so whichever end comes first wins; "ab\r\ncd" gives
    // eol 2, endLen 2, and "ab\ncd" gives eol 2, endLen 1.
    const char *lf = static_cast<const char *>(memchr(p, '\n', (size_t)(cr ? cr - p : n)));
    const char *e = lf ? lf : cr;
    if (!e || (e == cr && e + 1 >= p + n))
        return 0;
    *eol = (int)(e - p);
    *endLen = (e == cr && e[1] == '\n') ? 2 : 1;
    return 1;
}

int64_t chunkSize(const char *line, int n)
{
    int64_t size = 0;
    int i = 0;
    for (; i < n; i++) {
        int v = brstr__hexValue(line[i]);
        if (v < 0)
            break;
        // Refusing the digit at index CHUNK_DIGITS_MAX, before it is added, keeps size below 16^10
        // = 2^40.
        if (i >= CHUNK_DIGITS_MAX)
            return BRERR_IO;
        size = size * 16 + v;
    }
    if (i == 0)
        return BRERR_IO;
    while (i < n && (line[i] == ' ' || line[i] == '\t'))
        i++;
    // After the digits and blanks only the line's end or a ';' extension may follow; "1a;x=y"
    // gives 26, while "1a z" and a line with no digits fail.
    return i == n || line[i] == ';' ? size : (int64_t)BRERR_IO;
}

int chunkedBodyBuffered(const char *p, int n)
{
    int i = 0, eol, endLen;
    for (;;) {
        if (!lineAt(p + i, n - i, &eol, &endLen))
            return 0;
        int64_t size = chunkSize(p + i, eol);
        if (size < 0)
            return BRERR_IO;
        i += eol + endLen;
        if (size == 0)
            break;
        // Both the data and at least one byte of its line end must be buffered before the data is
        // skipped; otherwise 0 asks for more.
        if (size >= n - i)
            return 0;
        i += (int)size;
        if (!lineAt(p + i, n - i, &eol, &endLen))
            return 0;
        // The data must be followed at once by a line end; any other byte means the announced size
        // was wrong.
        if (eol != 0)
            return BRERR_IO;
        i += endLen;
    }
    for (;;) { /* trailers up to the empty line */
        if (!lineAt(p + i, n - i, &eol, &endLen))
            return 0;
        i += eol + endLen;
        if (eol == 0)
            return 1;
    }
}

} // namespace vohttpserver
