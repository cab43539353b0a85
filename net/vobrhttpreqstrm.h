/* VoBRHTTPReqStrm: an IVoStream over one HTTP client request, so that code
 * written against streams can send a request body (write) or read a
 * response body (read). The SOAP client, the task uploads and the JSON
 * calls use it.
 *
 * The stream does not own the request: the owner keeps the request alive
 * while the stream is used and destroys it afterwards. It is not reference
 * counted either (upref and dnref answer 1 and do nothing): it is made on
 * the stack or deleted by its owner. Used by the thread that owns the
 * request. */
#ifndef NET_VOBRHTTPREQSTRM_H
#define NET_VOBRHTTPREQSTRM_H

#include "core/vostream.h"
#include "net/brhttp.h"

class VoBRHTTPReqStrm : public IVoStream {
public:
    explicit VoBRHTTPReqStrm(BRHTTPRequest *req) : req_(req) {}
    virtual ~VoBRHTTPReqStrm() { req_ = nullptr; }
    VoBRHTTPReqStrm(const VoBRHTTPReqStrm &) = delete;
    VoBRHTTPReqStrm &operator=(const VoBRHTTPReqStrm &) = delete;

    int upref() override { return 1; }
    int dnref() override { return 1; }
    /* Answers the IVoObj and IVoStream ids (references are not counted: the
     * stream lives with its request). */
    int getifc(unsigned iid, void **out) override
    {
        return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj>, VoIfc<VOTYPE_IID_IVOSTREAM, IVoStream>>(this, iid, out);
    }
    /* The response body: bytes, 0 at its end, or the client's code. */
    int read(void *buf, unsigned len) override;
    /* The request body: bytes taken, or the client's code. */
    int write(const void *buf, unsigned len) override;
    int64_t seek(int64_t offset, int whence) override { return BRERR_NOTIMPL; }
    int sync() override { return 0; }
    int close() override { return 0; }
    int64_t sendTo(IVoStream *dst, int64_t length) override;

    BRHTTPRequest *request() { return req_; }

private:
    BRHTTPRequest *req_;
};

#endif
