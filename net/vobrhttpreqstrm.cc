/* The request-body stream: IVoStream calls mapped onto one HTTP request. */
#include "net/vobrhttpreqstrm.h"

#include <limits.h>

int VoBRHTTPReqStrm::read(void *buf, unsigned len)
{
    // The destructor clears req_, so a stream whose request is gone answers BRERR_BADSTATE and
    // never calls into the client.
    if (!req_)
        return BRERR_BADSTATE;
    // The client takes an int length, so a len above INT_MAX is clamped and one call moves at most
    // INT_MAX bytes.
    return BRHTTPRequest__receiveResponseBody(req_, buf, len > INT_MAX ? INT_MAX : (int)len);
}

int VoBRHTTPReqStrm::write(const void *buf, unsigned len)
{
    if (!req_)
        return BRERR_BADSTATE;
    return BRHTTPRequest__writeRequestBody(req_, buf, len > INT_MAX ? INT_MAX : (int)len);
}

int64_t VoBRHTTPReqStrm::sendTo(IVoStream *dst, int64_t length)
{
    return VoStream__sendTo(this, dst, length);
}
