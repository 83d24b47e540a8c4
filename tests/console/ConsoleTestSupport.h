// Helpers of the console tests: a request reader over a text, an answer
// split into its parts, one request run through a servlet the way the
// server runs it, a GET of a page, the texts of its tables and its XML
// form as a tree, a deflated body inflated, and the checking tools run on
// a page.
#pragma once

#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "console/HttpServlet.h"
#include "console/HttpServletRequest.h"
#include "console/HttpServletResponse.h"
#include "console/ServletException.h"
#include "console/StringLineReader.h"
#include "net/IpAddress.h"
#include "support/SourceTree.h"
#include "support/TempDir.h"
#include "support/TextOutput.h"
#include "xml/TreeXmlProcessor.h"
#include "xml/XmlLiteParser.h"

namespace consoletest {

inline std::string str(const StringDsc& s) { return std::string(s.pointer, static_cast<size_t>(s.length)); }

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

// The answer to a GET of target from remote, with the header lines given.
inline Answer get(HttpServlet& servlet, const std::string& target, const char* remote = "127.0.0.1",
                  const std::string& headers = "Host: console.test\r\n")
{
    return parseAnswer(runServlet(servlet, "GET /" + target + " HTTP/1.0\r\n" + headers + "\r\n", remote));
}

// Each match of re in text, its first group (the whole match without one),
// joined by separator.
inline std::string joined(const std::string& text, const std::string& re, const char* separator = "|")
{
    std::regex r(re);
    std::string out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), r); it != std::sregex_iterator(); ++it)
        out += (out.empty() ? "" : separator) + (it->size() > 1 ? (*it)[1].str() : (*it)[0].str());
    return out;
}

// The rows of the table that starts at marker, each as the texts of its
// cells (those that cell matches) joined by ","; rows without any text are
// left out unless keepEmpty. "(no marker)" alone when marker is not there.
inline std::vector<std::string> rowsAfter(const std::string& body, const std::string& marker,
                                          const std::string& cell = "<td[^>]*>(.*?)</td>", bool keepEmpty = false)
{
    std::vector<std::string> rows;
    size_t at = body.find(marker);
    if (at == std::string::npos)
        return {"(no " + marker + ")"};
    std::string table = body.substr(at, body.find("</table>", at) - at);
    std::regex tr("<tr>(.*?)</tr>");
    for (auto it = std::sregex_iterator(table.begin(), table.end(), tr); it != std::sregex_iterator(); ++it) {
        std::string cells = joined((*it)[1].str(), cell, ",");
        if (keepEmpty || !cells.empty())
            rows.push_back(cells);
    }
    return rows;
}

// An XML text as a tree.
inline Ptr<XmlTree> treeOf(const std::string& xml)
{
    TreeXmlProcessor tree;
    XmlLiteParser parser(tree);
    parser.parse(StringDsc(xml.c_str()));
    return tree.getTree();
}

// The raw deflate data inflated; "<bad>" when it is not one complete stream.
inline std::string inflateRaw(const std::string& data)
{
    z_stream z = {};
    if (inflateInit2(&z, -15) != Z_OK)
        return "<bad>";
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    int result = Z_OK;
    while (result == Z_OK) {
        char buffer[4096];
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        result = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
        if (result == Z_BUF_ERROR && z.avail_in == 0)
            break;
    }
    bool complete = result == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return complete ? out : "<bad>";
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

// The complaints of tidy and of xmllint's validation against the XHTML 1.0
// Transitional document type; "" when both accept the page.
inline std::string xhtmlProblems(const std::string& page)
{
    struct Check {
        const char* command;
        int worstStatus;  // tidy's 1 is for warnings
    };
    std::string problems;
    for (const Check& c : {Check{"/usr/bin/tidy -q -e", 1}, Check{"/usr/bin/xmllint --noout --valid --nonet", 0}}) {
        auto [code, out] = runOnFile(c.command, page);
        // tidy's advice to give every table a summary is no fault of the page.
        out = std::regex_replace(out, std::regex("line \\d+ column \\d+ - Warning: <table> lacks \"summary\" "
                                                 "attribute\n"),
                                 "");
        if (code < 0 || code > c.worstStatus || !out.empty())
            problems += std::string(c.command) + " (" + std::to_string(code) + "): " + out;
    }
    return problems;
}

}  // namespace consoletest
