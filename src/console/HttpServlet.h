// Servlets: the method dispatch of every console path, the base of the
// console pages with the choice between HTML and XML and the common page
// frame, and the servlet of fixed files.
#pragma once

#include "console/HttpServletRequest.h"
#include "console/HttpServletResponse.h"
#include "console/ServletException.h"
#include "lang/String.h"
#include "util/ArgList.h"

class XmlNode;

class HttpServlet {
public:
    HttpServlet() = default;
    HttpServlet(const HttpServlet&) = delete;
    HttpServlet& operator=(const HttpServlet&) = delete;
    virtual ~HttpServlet() = default;

    // "get" and "post" (any case) go to doGet and doPost; any other method
    // is ServletException "Method \"<method>\" not supported".
    virtual void service(HttpServletRequest& request, HttpServletResponse& response);
    // ServletException "GET not supported" / "POST not supported".
    virtual void doGet(HttpServletRequest& request, HttpServletResponse& response);
    virtual void doPost(HttpServletRequest& request, HttpServletResponse& response);

protected:
    // Throws ServletException "Method \"<method>\" not supported".
    [[noreturn]] static void refuseMethod(const StringDsc& method);
};

// The sections of the console menu, in menu order.
enum class MenuEntry { None, Home, Status, Queues, Domains, Vmtas, Jobs, Logs };

class WebuiServlet : public HttpServlet {
public:
    // format=xml (exactly) calls serviceXml, anything else serviceHtml; the
    // method is not looked at.
    void service(HttpServletRequest& request, HttpServletResponse& response) override;
    // By default sendError(400, "XML format not supported").
    virtual void serviceXml(HttpServletRequest& request, HttpServletResponse& response);
    virtual void serviceHtml(HttpServletRequest& request, HttpServletResponse& response) = 0;

    static String getVersion();
    // Thousands separators before the first "." (or the end); text that is
    // not empty and does not start with a digit comes back unchanged.
    static String formatNumber(const StringDsc& number);
    // One argument per request parameter, in getParameterNames() order.
    static void pars2args(HttpServletRequest& request, ArgList& args);
    static void showSuccess(const CString& message, HttpServletResponse& response);
    static void showError(const CString& message, HttpServletResponse& response);
    static void showAccessDeniedError(HttpServletResponse& response);
    static const char accessDeniedMessage[];

    // ---- shared by the pages
    // Reads the parameter "refresh" (defaultSeconds when absent) as strtol
    // reads it; above 0 sets "Refresh" to the number, ";url=" and the full
    // URL with every byte outside the safe URL characters percent-encoded.
    static void setRefresh(HttpServletRequest& request, HttpServletResponse& response, int defaultSeconds);
    // The page frame up to and including the end of the header division:
    // document type, head with "Oravane " + title, header with logo and
    // version, and the menu with selected marked. withDomainsFirst lists
    // Domains before Queues (the configuration editor).
    static void writeFrameStart(ServletOutputStream& out, const CString& title, MenuEntry selected,
                                bool withDomainsFirst = false);
    // The closing tags of the body and the document.
    static void writeFrameEnd(ServletOutputStream& out);
    // A "Help" link to helpPath opened in a pop-up window "help" of 595 by
    // 600 pixels.
    static String helpLink(const CString& helpPath);
    // A data cell's text: the node at path below root through formatNumber
    // (unless raw) and Xml::encode; "&nbsp;" when there is no such node.
    static String cell(XmlNode* root, const CString& path, bool raw = false);
};

// Fixed content with its type, cacheable for 300 seconds.
class StaticServlet : public HttpServlet {
public:
    StaticServlet(const CString& content, const CString& contentType);
    void doGet(HttpServletRequest& request, HttpServletResponse& response) override;

private:
    String _content;
    String _contentType;
};
