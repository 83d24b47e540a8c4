// Helpers of the console tests: a request reader over a text, an answer
// split into its parts, one request run through a servlet the way the
// server runs it, and a checking tool run on a page.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "console/HttpServlet.h"
#include "console/HttpServletRequest.h"
#include "console/HttpServletResponse.h"
#include "console/ServletException.h"
#include "net/IpAddress.h"
#include "net/SocketEOFException.h"
#include "support/SourceTree.h"
#include "support/TempDir.h"
#include "support/TextOutput.h"

namespace consoletest {

inline std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

// Reads lines out of a text as the server's reader reads them from a
// connection: a line keeps its line end; at the limit a line comes back cut,
// without its line end; a line that meets the end of the text without a line
// end throws SocketEOFException.
class StringRequestReader : public HttpServletRequest::LimitedLineReader {
public:
    explicit StringRequestReader(std::string text) : _text(std::move(text)) {}

    bool readLine(String& line) override
    {
        size_t stop = _text.size();
        if (_limit >= 0 && static_cast<size_t>(_limit) < stop)
            stop = static_cast<size_t>(_limit);
        if (_pos >= stop)
            return false;
        size_t lf = _text.find('\n', _pos);
        size_t end;
        if (lf != std::string::npos && lf < stop)
            end = lf + 1;
        else if (_limit >= 0 && stop == static_cast<size_t>(_limit))
            end = stop;
        else
            throw SocketEOFException();
        line = StringDsc(_text.data() + _pos, static_cast<int32_t>(end - _pos));
        _pos = end;
        return true;
    }
    void setLimit(int32_t n) override { _limit = static_cast<int64_t>(_pos) + n; }
    void close() override {}

    // The number of bytes taken so far.
    size_t position() const { return _pos; }

private:
    std::string _text;
    size_t _pos = 0;
    int64_t _limit = -1;
};

// A request built from raw text (the body is read too); the reader is left
// in *readerOut when asked for.
inline std::unique_ptr<HttpServletRequest> requestOf(const std::string& raw,
                                                    Ptr<StringRequestReader>* readerOut = nullptr,
                                                    const char* remote = "127.0.0.1")
{
    Ptr<StringRequestReader> reader(new StringRequestReader(raw));
    if (readerOut)
        *readerOut = reader;
    std::unique_ptr<HttpServletRequest> request(new HttpServletRequest(reader, IpAddress(StringDsc(remote))));
    request->readBody();
    return request;
}

// The message and status of the ServletException that call throws; "" and 0
// when it returns.
template <class F>
std::pair<std::string, int> servletFailure(F&& call)
{
    try {
        call();
    } catch (const ServletException& e) {
        return {str(e.getMessage()), e.getStatus()};
    }
    return {"", 0};
}

// Runs one request through servlet as the server does: parse, read the body,
// service, flush; a ServletException becomes an error answer on a new
// response behind whatever was written. Returns the bytes sent.
inline std::string runServlet(HttpServlet& servlet, const std::string& raw, const char* remote = "127.0.0.1")
{
    TextOutput out;
    try {
        Ptr<StringRequestReader> reader(new StringRequestReader(raw));
        HttpServletRequest request(reader, IpAddress(StringDsc(remote)));
        request.readBody();
        HttpServletResponse response(out);
        servlet.service(request, response);
        response.flushBuffer();
    } catch (const ServletException& e) {
        HttpServletResponse error(out);
        error.sendError(e.getStatus(), e.getMessage());
    }
    return out.text;
}

// An answer split at its first empty line.
struct Answer {
    std::string statusLine;
    std::vector<std::pair<std::string, std::string>> headers;  // in order sent
    std::string body;

    // The value of the header (name without regard to case); "" when absent.
    std::string header(const std::string& name) const
    {
        for (const auto& h : headers) {
            if (lower(h.first) == lower(name))
                return h.second;
        }
        return "";
    }
    // How many times the header was sent.
    size_t count(const std::string& name) const
    {
        return static_cast<size_t>(std::count_if(headers.begin(), headers.end(),
                                                 [&](const auto& h) { return lower(h.first) == lower(name); }));
    }
    static std::string lower(std::string s)
    {
        for (char& c : s)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }
};

inline Answer parseAnswer(const std::string& text)
{
    Answer answer;
    size_t headEnd = text.find("\r\n\r\n");
    std::string head = text.substr(0, headEnd);
    answer.body = headEnd == std::string::npos ? "" : text.substr(headEnd + 4);
    size_t pos = 0;
    bool first = true;
    while (pos <= head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string::npos)
            end = head.size();
        std::string line = head.substr(pos, end - pos);
        if (first) {
            answer.statusLine = line;
            first = false;
        } else if (!line.empty()) {
            size_t colon = line.find(": ");
            answer.headers.emplace_back(line.substr(0, colon),
                                        colon == std::string::npos ? "" : line.substr(colon + 2));
        }
        pos = end + 2;
    }
    return answer;
}

// True when the program at path can be run.
inline bool haveTool(const char* path) { return ::access(path, X_OK) == 0; }

// Runs command on a file holding content: its exit status (-1 when it did not
// run or end) and what it wrote to its standard output and error.
inline std::pair<int, std::string> runOnFile(const std::string& command, const std::string& content)
{
    TempDir dir;
    std::string file = dir / "page.html";
    TempDir::writeFile(file, content);
    CommandResult result = runCommand(command + " '" + file + "' 2>&1");
    int code = result.started && WIFEXITED(result.status) ? WEXITSTATUS(result.status) : -1;
    return {code, result.out};
}

}  // namespace consoletest
