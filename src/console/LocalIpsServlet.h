// The console path "getLocalIps": the local IPv4 addresses of the current
// configuration as a small XML document.
#pragma once

#include "console/HttpServlet.h"

class LocalIpsServlet : public HttpServlet {
public:
    void doGet(HttpServletRequest& request, HttpServletResponse& response) override;
};
