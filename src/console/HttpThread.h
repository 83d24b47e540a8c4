// The console's HTTP worker: serves exactly one request per connection
// through the servlet of the request's path.
#pragma once

#include <cstdint>
#include <vector>

#include "console/HttpServlet.h"
#include "console/HttpServletRequest.h"
#include "io/TraceSink.h"
#include "runtime/WorkerPool.h"
#include "util/StringMap.h"

class OvConfig;

class HttpThread : public TcpWorker {
public:
    // Owns one servlet so that several paths can share it.
    class ServletWrapper : public Object {
    public:
        explicit ServletWrapper(HttpServlet* servlet) : _servlet(servlet) {}
        ~ServletWrapper() override { delete _servlet; }
        HttpServlet* get() const { return _servlet; }

    private:
        HttpServlet* _servlet;
    };

    // Reads lines from the worker's connection, up to an optional limit and
    // within an optional deadline.
    class NetLineReader : public HttpServletRequest::LimitedLineReader {
    public:
        explicit NetLineReader(BufTcpH& conn) : _conn(conn), _limit(-1), _deadlineSet(false) {}
        bool readLine(String& line) override;
        void setLimit(int32_t n) override;
        void close() override {}
        // From now on what is read must arrive within ms milliseconds in all.
        // When the time is up, ServletException "Request header not received
        // in time" once anything came, the read time-out's exception when
        // nothing did. A negative ms ends the deadline.
        void setDeadline(int ms);

    private:
        // As BufConnH::getLine, within the deadline when there is one.
        int getPiece(char*& piece, int max);

        BufTcpH& _conn;
        int64_t _limit;  // input position to stop at; -1 none
        bool _deadlineSet;
    };

    // The data trace of one connection (http-log-data). It holds what
    // crosses the connection until the request's path is known, so that
    // the bytes of a configuration upload, which may carry new passwords,
    // never reach the log: for that path the reads are left out.
    class DataTrace : public TraceSink {
    public:
        explicit DataTrace(Ptr<TraceSink> target) : _target(target), _mode(Mode::Hold) {}
        void writeLines(const StringDsc& text) override;
        // Passes on what was held (without the reads when dropReads) and
        // from then on what comes; the first call decides.
        void release(bool dropReads);

    private:
        enum class Mode { Hold, Pass, DropReads };
        static bool isRead(const StringDsc& text);

        Ptr<TraceSink> _target;
        Mode _mode;
        std::vector<String> _held;
    };

    explicit HttpThread(WorkerPool* pool);
    // The factory of gHttpThreadPool.
    static Ptr<Worker> New(WorkerPool* pool);

    void work() override;
    Resources getMaxResources() const override;
    const Attributes* getAttributes() const override;

    // Client text for the log: bytes below 32, 127 and above written "\xNN".
    static String escapeForLog(const StringDsc& text);
    // The page path of a request URI: one leading and one trailing "/"
    // removed, nothing decoded.
    static String pagePath(const StringDsc& uri);
    // Whether a Host field names this console: without the port, an IP
    // address literal, localhost, the host name or a virtual MTA's host
    // name.
    static bool namesConsole(const OvConfig& config, const StringDsc& host);

private:
    // Reads the request, checks access and answers it.
    void serve(const OvConfig& config);
    // Sends what is buffered and closes the connection.
    void finish();

    Ptr<StringMap> _servlets;
    Ptr<TraceSink> _logSink;
    Ptr<TraceSink> _traceSink;
    Ptr<DataTrace> _dataTrace;  // while http-log-data traces a connection
};
