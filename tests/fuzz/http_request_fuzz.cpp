// A console request as a client sends it: request line, header lines and a
// URL-encoded or multipart body, read through the same limits as a socket.
#include "FuzzSupport.h"
#include "console/HttpServletRequest.h"
#include "console/StringLineReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    try {
        // Lines of the input; the end of the input inside a line is the end
        // of the connection.
        Ptr<HttpServletRequest::LimitedLineReader> reader(
            new consoletest::StringRequestReader(fuzz::bytes(data, size)));
        HttpServletRequest request(reader, IpAddress(SSTR("127.0.0.1")));
        request.readBody();
        for (Ptr<Iterator<String>> it = request.getParameterNames(); it->hasNext();)
            request.getParameter(it->next());
        request.getRequestFullURL();
    } catch (const Exception& e) {
        fuzz::refused(e);
    }
    return 0;
}
