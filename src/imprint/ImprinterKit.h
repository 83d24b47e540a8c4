// The imprinter kit: the C functions that build the requests to the
// imprinting multiplexer, read its responses and hold the data of one
// message. The session (VuRevirirerSession) moves the packets over its
// connection; the kit never touches a socket.
//
// Wire format. Every packet is an 8-byte header and a body:
//   bytes 0-1  "IM"
//   byte  2    version, 1
//   byte  3    type (below)
//   bytes 4-7  body length, signed 32-bit big-endian
// Numbers in bodies are big-endian; a string is a 16-bit length and its bytes.
//   1 auth request   (to the multiplexer): account id u32, imprinter id u32,
//                    nonce (16 bytes), HMAC-SHA256 keyed with the password
//                    over "auth", account id, imprinter id and nonce.
//   2 auth response  status u8; 0: HMAC-SHA256 keyed with the password over
//                    "ok" and the nonce (the multiplexer proves it knows the
//                    password); otherwise the reason as text.
//   3 domain data    flags u8 (1: last packet), then lines separated by LF:
//                    "domain" or "domain=target" (recipients of domain are
//                    imprinted for target).
//   4 token request  message id u32, token class, content type, payer id,
//                    OBO id (i32 each, -1 for none), recipient (string),
//                    SHA-256 over the header fields and the body (32 bytes).
//   5 token response message id u32, status u8; 0: header count u16, then
//                    name and value (strings) per header; otherwise the
//                    reason as text.
// The password itself never goes over the connection. Requests are never
// longer than GMSI_MIN_BUFFER bytes.
#pragma once

#include <cstddef>

extern "C" {

enum {
    GMSI_MIN_BUFFER = 2048,
    GMSI_HEADER_SIZE = 8,
    GMSI_PACKET_AUTH_REQ = 1,
    GMSI_PACKET_AUTH_RESP = 2,
    GMSI_PACKET_DOMAIN = 3,
    GMSI_PACKET_TOKEN_REQ = 4,
    GMSI_PACKET_TOKEN_RESP = 5,
};

typedef struct gmsi_session gmsi_session;
typedef struct gmsi_msg gmsi_msg;

// Supplied by the system: the kit's memory comes from these.
void* gmsi_malloc(size_t size);
void* gmsi_realloc(void* block, size_t size);
void gmsi_free(void* block);

// Functions returning int give non-zero on success; on failure the text of
// the session's or message's last error tells why.
gmsi_session* gmsi_session_new(int accountId, int imprinterId, const char* password, int passwordLength);
int gmsi_session_setDefTokenClass(gmsi_session* session, int value);
int gmsi_session_setDefContentType(gmsi_session* session, int value);
int gmsi_session_setDefPayerId(gmsi_session* session, int value);
int gmsi_session_setDefOboId(gmsi_session* session, int value);
int gmsi_session_buildAuthReq(gmsi_session* session, unsigned char* buffer);
int gmsi_session_getBufferSize(gmsi_session* session, int* size);
int gmsi_session_parsePacketHeader(gmsi_session* session, const unsigned char* buffer, int* bodyLength);
int gmsi_session_processAuthResp(gmsi_session* session, const unsigned char* buffer);
int gmsi_session_loadDomainDone(gmsi_session* session);
int gmsi_session_loadDomainTX(gmsi_session* session, const unsigned char* buffer, int length);
gmsi_msg* gmsi_session_newMsg(gmsi_session* session);
int gmsi_session_buildTokenReq(gmsi_session* session, gmsi_msg* message, unsigned char* buffer);
int gmsi_session_processTokenResp(gmsi_session* session, gmsi_msg** message, const unsigned char* buffer);
const char* gmsi_session_lastError(gmsi_session* session);
void gmsi_session_delete(gmsi_session* session);

void gmsi_msg_setUserData(gmsi_msg* message, void* data);
void* gmsi_msg_getUserData(gmsi_msg* message);
int gmsi_msg_recipient(gmsi_msg* message, const char* address, int length, const char** newAddress);
int gmsi_msg_addHeader(gmsi_msg* message, const char* name, int nameLength, const char* value, int valueLength);
int gmsi_msg_addBodyChunk(gmsi_msg* message, const char* data, int length);
int gmsi_msg_hasNextHeader(gmsi_msg* message, int index);
int gmsi_msg_getHeader(gmsi_msg* message, const char** name, const char** value, int* index);
const char* gmsi_msg_lastError(gmsi_msg* message);
void gmsi_msg_delete(gmsi_msg* message);

}  // extern "C"
