/* The format parser, its registry and the MIME-typed memory stream. */
#include "media/vofmt.h"

#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <utility>

#include "core/brlog.h"
#include "media/vofmt_aac.h"
#include "media/vofmt_exif.h"
#include "media/vofmt_id3.h"
#include "media/vofmt_qbxcprobe.h"

// Log tag for every message of this file except the wanted-offset message in pump, which logs
// under "VFSBG".
#define TAG "VOFMT"

namespace {

// VoFmtParser__new accepts a given MIME type only when it equals one of these strings exactly
// (case and any parameters included).
const char *const kMimeTypes[] = {
    "image/jpeg", "image/jpg", "audio/mpeg", "audio/mpg", "audio/aac", "audio/mp4",
    "audio/x-m4a", "video/mp4", "video/quicktime",
};

/* An implementation that answers 0 while consuming nothing this many times
 * in a row is taken as stuck; the feed fails rather than spin. */
const int kMaxIdleSteps = 1024;

// Forwards each IVoStream call to the wrapped stream and feeds every byte a read hands out to the
// implementation; it is also the sink that implementation reports its items into.
class VoFmtParser : public IVoFormatParser, public IVoFormatImplSink {
public:
    VoFmtParser()
    {
        // Zeroing leaves name NULL, data NULL, offset 0 and wanted 0 until a read or a seek sets
        // them.
        memset(&info_, 0, sizeof(info_));
        // The implementation reaches notifyItemFound through this pointer, so its items land in
        // items_.
        info_.sink = this;
    }

    VOOBJ_REFCOUNT_IMPL();

    /* Made by vo__make(&out, stream): retains the stream; BRERR_NOMEM when
     * the items map cannot be made. */
    int init(IVoStream *stream)
    {
        stream_ = VoRef<IVoStream>::retain(stream);
        if (VoMap__new(items_.out(), "FMTITEMS", 4096, 4096, nullptr) < 0)
            return BRERR_NOMEM;
        return 0;
    }

    int getifc(unsigned iid, void **out) override
    {
        /* The items found so far are a map of their own. */
        if (iid == VOTYPE_IID_IVOMAP && items_ && out) {
            *out = static_cast<IVoMap *>(vo__retain(items_.get()));
            return 0;
        }
        // The IVoStream id answers with the parser itself, so reads made through that interface
        // still feed the implementation.
        return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj, IVoFormatParser>,
                          VoIfc<VOTYPE_IID_IVOSTREAM, IVoStream>>(this, iid, out);
    }

    int read(void *buf, unsigned len) override
    {
        if (!stream_)
            return BRERR_BADSTATE;
        int n = stream_->read(buf, len);
        // A count of 0 is the end of the file, which lets atEnd locate over a file shorter than
        // one block; a negative error changes no state.
        if (n > 0)
            afterRead((const uint8_t *)buf, (uint32_t)n);
        else if (n == 0)
            atEnd();
        return n;
    }

    int write(const void *buf, unsigned len) override
    {
        return stream_ ? stream_->write(buf, len) : BRERR_BADSTATE;
    }

    int64_t seek(int64_t offset, int whence) override;

    int sync() override { return stream_ ? stream_->sync() : BRERR_BADSTATE; }

    int close() override
    {
        if (stream_)
            stream_->close();
        // Once items_ is dropped, getItems answers BRERR_NOENT and notifyItemFound stores nothing.
        impl_.reset();
        items_.reset();
        return 0;
    }

    int64_t sendTo(IVoStream *dst, int64_t length) override
    {
        // The parser itself, not the wrapped stream, is the source, so the bytes sent pass through
        // read.
        return VoStream__sendTo(static_cast<IVoFormatParser *>(this), dst, length);
    }

    int getState() override { return state_; }
    // parseSlices and the carry loop clear wanted before each parseSlice, so this is the request
    // from the implementation's last answer.
    int64_t getWantedOffset() override { return info_.wanted; }

    int getItems(VoMap **out) override
    {
        if (!items_)
            return BRERR_NOENT;
        *out = vo__retain(items_.get());
        return 0;
    }

    int pump() override;

    int releaseStream() override
    {
        stream_.reset();
        return 0;
    }

    int notifyItemFound(const char *key, unsigned votype, void *value) override;

    /* Locating with one factory (or the registry when NULL) over a block. */
    int locate(IVoFormatImplFact *factory, const uint8_t *data, uint32_t n);
    /* After a probe read: parsing restarts at `position`, skipping what the
     * factory consumed. */
    void rewindTo(int64_t position, uint32_t consumed);
    // Still holds the factory's count after locate, because advance moves data and offset but
    // leaves used alone; a refused locate sets it to 0.
    uint32_t lastUsed() const { return info_.used; }

    virtual ~VoFmtParser()
    {
        // The wrapped stream is closed only while still held, not after releaseStream; name comes
        // from strdup in locate.
        if (stream_)
            stream_->close();
        impl_.reset();
        items_.reset();
        stream_.reset();
        free(info_.name);
        free(held_);
    }

private:
    void setState(int to);
    void afterRead(const uint8_t *data, uint32_t n);
    void atEnd();
    int locateHeld();
    void dropHeld()
    {
        free(held_);
        held_ = nullptr;
        heldCount_ = 0;
    }
    int feed(const uint8_t *data, uint32_t n);
    int parseSlices();
    void advance(uint32_t used)
    {
        if (used > info_.length)
            used = info_.length; /* an implementation never consumes more than it got */
        info_.data += used;
        info_.length -= used;
        info_.offset += used;
    }

    VoRef<IVoStream> stream_;
    VoFormatImplInfo_t info_;
    VoRef<IVoFormatImpl> impl_;
    VoRef<VoMap> items_;
    int state_ = VOFMT_STATE_PARSING;
    uint8_t carry_[VOFMT_CARRY_SIZE];
    int carryCount_ = 0;
    int64_t syncTarget_ = 0;
    /* The first bytes of the file, held until a whole first block (or the
     * end of the file) is there to locate the implementation with, so that
     * the result does not depend on the reader's read size. */
    uint8_t *held_ = nullptr;
    uint32_t heldCount_ = 0;
};

// DONE and FAILED are final, and a PARSING to PARSING change is refused; every other change is
// taken.
void VoFmtParser::setState(int to)
{
    int from = state_;
    if (from == VOFMT_STATE_DONE || from == VOFMT_STATE_FAILED ||
        (from == VOFMT_STATE_PARSING && to == VOFMT_STATE_PARSING)) {
        brlog(TAG, BRLOG_VERBOSE, "Invalid FP state change %d ==> %d\n", from, to);
        return;
    }
    brlog(TAG, BRLOG_VERBOSE4, "FP state change %d ==> %d\n", from, to);
    state_ = to;
}

void VoFmtParser::afterRead(const uint8_t *data, uint32_t n)
{
    // A finished or failed parser ignores further reads.
    if (state_ == VOFMT_STATE_DONE || state_ == VOFMT_STATE_FAILED)
        return;
    if (state_ == VOFMT_STATE_SEEKING) {
        brlog(TAG, BRLOG_VERBOSE, "[FMT] Syncing after seek: %lld ...> %lld\n",
              (long long)info_.offset, (long long)syncTarget_);
        if (syncTarget_ < info_.offset)
            return;
        // Example: offset 1000, target 1500, a 4096-byte read: k is 500, offset reaches 1500,
        // parsing resumes and the remaining 3596 bytes are fed.
        int64_t k = syncTarget_ - info_.offset;
        // A read shorter than the gap only moves offset, and the check below returns until the
        // target is reached.
        if (k > (int64_t)n)
            k = n;
        info_.offset += k;
        if (info_.offset != syncTarget_)
            return;
        setState(VOFMT_STATE_PARSING);
        brlog(TAG, BRLOG_VERBOSE, "[FMT] Synced after seek: %lld\n", (long long)info_.offset);
        data += k;
        n -= (uint32_t)k;
        if (n == 0)
            return;
    }
    // BRERR_AGAIN means more bytes are needed and keeps the state; 0 comes from BRERR_RANGE, the
    // implementation being finished.
    int rc = feed(data, n);
    if (rc == 0)
        setState(VOFMT_STATE_DONE);
    else if (rc != BRERR_AGAIN)
        setState(VOFMT_STATE_FAILED);
}

/* Step 4 of a feed: offer the current slice until it is used up. */
int VoFmtParser::parseSlices()
{
    int idle = 0;
    while (info_.length > 0) {
        info_.used = 0;
        info_.wanted = 0;
        int rc = impl_->parseSlice(&info_);
        if (rc == 0) {
            brlog(TAG, BRLOG_VERBOSE5, "[FMT] Used %u bytes\n", info_.used);
            // Only answers that consume nothing count; more than kMaxIdleSteps of them in a row
            // fail with BRERR_BADSTATE.
            idle = info_.used ? 0 : idle + 1;
            if (idle > kMaxIdleSteps) {
                brlog(TAG, BRLOG_ERROR, "[FMT] ERROR: %d\n", BRERR_BADSTATE);
                return BRERR_BADSTATE;
            }
            advance(info_.used);
            // The slice is used up: the next read supplies the following bytes.
            if (info_.length == 0)
                return BRERR_AGAIN;
        } else if (rc == BRERR_AGAIN) {
            // The carry must keep at least one byte free for new data, so at most 255 leftover
            // bytes are kept; 300 leftover bytes, for example, give BRERR_NOMEM.
            if (info_.length > VOFMT_CARRY_SIZE - 1) {
                brlog(TAG, BRLOG_VERBOSE5, "[FMT] Can't buffer enough!!\n");
                return BRERR_NOMEM;
            }
            // memmove, because info_.data may already point into carry_.
            memmove(carry_, info_.data, info_.length);
            carryCount_ = (int)info_.length;
            return BRERR_AGAIN;
        } else if (rc == BRERR_RANGE) {
            // BRERR_RANGE means the implementation is finished; afterRead turns this 0 into DONE.
            return 0;
        } else {
            brlog(TAG, BRLOG_ERROR, "[FMT] ERROR: %d\n", rc);
            return rc;
        }
    }
    return BRERR_AGAIN;
}

int VoFmtParser::feed(const uint8_t *data, uint32_t n)
{
    if (!impl_) {
        // Until an implementation exists, bytes are gathered into held_ up to VOFMT_READ_SIZE
        // (4096).
        if (!held_ && !(held_ = (uint8_t *)malloc(VOFMT_READ_SIZE)))
            return BRERR_NOMEM;
        // k is the part of the new bytes that still fits. Example: five 1000-byte reads fill 4000
        // bytes, then the fifth copies 96 and triggers locating.
        uint32_t k = n < VOFMT_READ_SIZE - heldCount_ ? n : VOFMT_READ_SIZE - heldCount_;
        memcpy(held_ + heldCount_, data, k);
        heldCount_ += k;
        if (heldCount_ < VOFMT_READ_SIZE)
            return BRERR_AGAIN;
        int rc = locateHeld();
        // When locating and parsing finished or failed, or every new byte went into held_, that
        // result stands; otherwise parsing goes on with the bytes after the held part (904 in the
        // example).
        if (rc != BRERR_AGAIN || k == n)
            return rc;
        data += k;
        n -= k;
    }
    // New bytes are appended to the carried ones, up to 256 in all, and the window is offered
    // again. Example: carry 100, n 4096: k is 156 and length 256.
    while (carryCount_ > 0) {
        uint32_t c = (uint32_t)carryCount_;
        uint32_t k = n < VOFMT_CARRY_SIZE - c ? n : VOFMT_CARRY_SIZE - c;
        memcpy(carry_ + c, data, k);
        info_.data = carry_;
        info_.length = c + k;
        uint32_t total = 0;
        int idle = 0;
        bool again = false;
        // The window is parsed only until the old carried bytes are consumed; after that, parsing
        // continues in the new buffer itself.
        while (total < c) {
            info_.used = 0;
            info_.wanted = 0;
            int rc = impl_->parseSlice(&info_);
            if (rc == 0) {
                brlog(TAG, BRLOG_VERBOSE5, "[BUF] Used %u bytes\n", info_.used);
                idle = info_.used ? 0 : idle + 1;
                if (idle > kMaxIdleSteps) {
                    brlog(TAG, BRLOG_ERROR, "[BUF] ERROR: %d\n", BRERR_BADSTATE);
                    carryCount_ = 0;
                    return BRERR_BADSTATE;
                }
                // total counts the bytes consumed in the window, clamped like advance, so fromNew
                // below cannot pass what was copied.
                uint32_t used = info_.used > info_.length ? info_.length : info_.used;
                advance(used);
                total += used;
            } else if (rc == BRERR_AGAIN) {
                /* Only a full window is a failure; a short read (the new
                 * block was small) just grows the carry. */
                if (info_.length >= VOFMT_CARRY_SIZE) {
                    brlog(TAG, BRLOG_ERROR, "[BUF] Can't buffer enough!!\n");
                    carryCount_ = 0;
                    return BRERR_NOMEM;
                }
                // The grown carry already includes the k new bytes, hence data moves past them.
                // Example: carry 100 plus a 50-byte read gives a 150-byte carry and BRERR_AGAIN.
                memmove(carry_, info_.data, info_.length);
                carryCount_ = (int)info_.length;
                data += k;
                n -= k;
                if (n == 0)
                    return BRERR_AGAIN;
                // Any new bytes beyond the window are appended to the grown carry on the next
                // pass.
                again = true;
                break;
            } else if (rc == BRERR_RANGE) {
                carryCount_ = 0;
                return 0;
            } else {
                brlog(TAG, BRLOG_ERROR, "[BUF] ERROR: %d\n", rc);
                carryCount_ = 0;
                return rc;
            }
        }
        if (again)
            continue;
        carryCount_ = 0;
        // Bytes of the new buffer that the implementation consumed inside the window. Example: 180
        // consumed with c 100 gives 80, so parsing resumes at data + 80 with 4016 bytes.
        uint32_t fromNew = total - c;
        data += fromNew;
        n -= fromNew;
    }
    info_.data = data;
    info_.length = n;
    return parseSlices();
}

/* Locates over the held first bytes and parses them; the held buffer stays
 * alive until the slices over it are consumed or moved to the carry. */
int VoFmtParser::locateHeld()
{
    brlog(TAG, BRLOG_VERBOSE, "[FMT] Locating parser implementation\n");
    // A located implementation gets the held bytes past what its factory consumed; a tail it
    // cannot take yet is moved into carry_ by parseSlices.
    int rc = locate(nullptr, held_, heldCount_);
    if (rc >= 0)
        rc = parseSlices();
    // The slice pointed into held_, which is freed next.
    info_.data = nullptr;
    info_.length = 0;
    dropHeld();
    return rc;
}

void VoFmtParser::atEnd()
{
    // Only a file that ended before a whole block was held still needs locating here.
    if (impl_ || heldCount_ == 0 || state_ != VOFMT_STATE_PARSING)
        return;
    int rc = locateHeld();
    if (rc == 0)
        setState(VOFMT_STATE_DONE);
    else if (rc != BRERR_AGAIN)
        setState(VOFMT_STATE_FAILED);
}

int VoFmtParser::locate(IVoFormatImplFact *factory, const uint8_t *data, uint32_t n)
{
    // A parser locates only once.
    if (impl_)
        return BRERR_NOENT;
    VoRef<IVoFileStream> fs;
    // The path is taken only on the first locate, and only from a file stream; it is cut at 1023
    // bytes, and a failed or empty path leaves name NULL.
    if (stream_ && !info_.name && fs.query(stream_.get(), VOTYPE_IID_IVOFILESTREAM) == 0 && fs) {
        char path[1024];
        path[0] = 0;
        int rc = fs->getPath(path, sizeof(path));
        path[sizeof(path) - 1] = 0;
        if (rc >= 0 && path[0])
            info_.name = strdup(path);
        fs.reset();
    }
    info_.data = data;
    info_.length = n;
    // A new first slice discards any carried bytes.
    carryCount_ = 0;
    VoRef<IVoFormatImpl> impl;
    int rc = BRERR_NOENT;
    if (factory) {
        info_.used = 0;
        rc = factory->create(&info_, impl.out());
    } else {
        // Factories are asked in registry order and the first that answers >= 0 wins; used is
        // cleared before each, so a refusing factory's count is not taken.
        for (IVoFormatImplFact *const *f = VoFmtParser__registry(); *f; f++) {
            info_.used = 0;
            rc = (*f)->create(&info_, impl.out());
            if (rc >= 0)
                break;
        }
    }
    // An answer >= 0 with nothing made is also a refusal.
    if (rc < 0 || !impl) {
        info_.used = 0;
        return BRERR_NOENT;
    }
    // What the factory consumed is skipped, and offset moves with it.
    advance(info_.used);
    impl_ = std::move(impl);
    return rc;
}

// The probe buffer is freed, so no slice is kept. When the factory consumed bytes, the parser
// skips them on re-read: with position 0 and 10 consumed, the first 4096-byte read feeds 4086
// bytes.
void VoFmtParser::rewindTo(int64_t position, uint32_t consumed)
{
    carryCount_ = 0;
    info_.data = nullptr;
    info_.length = 0;
    info_.offset = position;
    if (consumed > 0) {
        syncTarget_ = position + consumed;
        setState(VOFMT_STATE_SEEKING);
    }
}

int64_t VoFmtParser::seek(int64_t offset, int whence)
{
    if (!stream_)
        return BRERR_BADSTATE;
    int64_t pos = stream_->seek(offset, whence);
    /* A failed seek, or a mere position query, leaves the parsing alone. */
    if (pos < 0 || (whence == VOSTREAM_SEEK_CUR && offset == 0))
        return pos;
    // Example: parsing stands at 5000 and the caller seeks to 0: target 5000, so re-reading from 0
    // skips up to 5000 and parsing resumes there.
    if (state_ != VOFMT_STATE_DONE && state_ != VOFMT_STATE_FAILED) {
        /* Where parsing stood; a second seek before the sync keeps the first
         * target, so no byte is skipped that was never fed. */
        if (info_.wanted > 0)
            syncTarget_ = info_.wanted;
        else if (state_ != VOFMT_STATE_SEEKING)
            syncTarget_ = info_.offset;
        if (state_ != VOFMT_STATE_SEEKING)
            setState(VOFMT_STATE_SEEKING);
    }
    if (!impl_ && heldCount_ > 0) {
        /* Held bytes were never fed: parsing restarts where they began. */
        syncTarget_ = info_.offset;
        dropHeld();
    }
    // Carry and slice are discarded because the bytes they describe no longer follow the new
    // position.
    info_.offset = pos;
    info_.data = nullptr;
    info_.length = 0;
    carryCount_ = 0;
    return pos;
}

// Reads 4096-byte blocks through read until the end, a read or seek error, or a final state;
// before each read it seeks to the implementation's wanted offset.
int VoFmtParser::pump()
{
    if (state_ == VOFMT_STATE_DONE || state_ == VOFMT_STATE_FAILED)
        return 0;
    if (!stream_)
        return BRERR_BADSTATE;
    uint8_t *buf = (uint8_t *)malloc(VOFMT_READ_SIZE);
    if (!buf)
        return BRERR_NOMEM;
    int64_t total = 0;
    int rc = 0;
    for (;;) {
        int64_t wanted = getWantedOffset();
        /* Only forward: the bytes up to the parser's position were fed. */
        if (wanted > 0 && wanted > info_.offset + carryCount_) {
            brlog("VFSBG", BRLOG_VERBOSE, "[FMT] Parser wants offset %lld\n", (long long)wanted);
            int64_t s = seek(wanted, VOSTREAM_SEEK_SET);
            if (s < 0) {
                rc = (int)s;
                break;
            }
        }
        int n = read(buf, VOFMT_READ_SIZE);
        // The end of the file gives 0; a read error is returned as it is.
        if (n <= 0) {
            rc = n;
            break;
        }
        total += n;
        if (state_ == VOFMT_STATE_DONE || state_ == VOFMT_STATE_FAILED) {
            rc = 0;
            break;
        }
    }
    free(buf);
    brlog(TAG, BRLOG_VERBOSE, "[FMT] Done pumping, fpstate=%d, tnr=%lld\n", state_, (long long)total);
    return rc;
}

// Text is trimmed of spaces and tabs at both ends, so "  Abc \t" is stored as "Abc"; text that is
// empty after trimming is not stored. Other values are stored only when non-NULL. Every path
// answers 0.
int VoFmtParser::notifyItemFound(const char *key, unsigned votype, void *value)
{
    if (!items_) {
        brlog(TAG, BRLOG_WARNING, "notifyItemFound: CLOSED\n");
        return 0;
    }
    // An item without a key is ignored.
    if (!key)
        return 0;
    if (votype == VOTYPE_CSTR) {
        const char *text = value ? (const char *)value : "";
        const char *p = text;
        while (*p == ' ' || *p == '\t')
            p++;
        std::string s(p);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
            s.pop_back();
        if (p == text && s.size() == strlen(text))
            brlog(TAG, BRLOG_VERBOSE, "notifyItemFound: '%s':'%s'\n", key, text);
        else
            brlog(TAG, BRLOG_VERBOSE, "notifyItemFound: '%s':'%s'-->'%s'%s\n", key, text, s.c_str(),
                  s.empty() ? " (EMPTY)" : "");
        if (!s.empty())
            items_->set(key, (int)VOTYPE_CSTR, (void *)s.c_str(), 0);
        return 0;
    }
    brlog(TAG, BRLOG_VERBOSE, "notifyItemFound: '%s':%p (vot:0x%08x)\n", key, value, votype);
    if (value)
        items_->set(key, (int)votype, value, 0);
    return 0;
}

} // namespace

IVoFormatImplFact *const *VoFmtParser__registry(void)
{
    // Built once, on the first call; the order decides which factory locate takes when several
    // would accept.
    static IVoFormatImplFact *const table[] = {
        VoFmtImplId3__factory(),
        VoFmtImplExif__factory(),
        VoFmtImplRARARazaz__factory(),
        VoFmtImplAac__factory(),
        nullptr,
    };
    return table;
}

IVoFormatImplFact *VoFmtParser__findFactory(const char *name)
{
    if (!name)
        return nullptr;
    // Exact, case-sensitive comparison with each factory's getName.
    for (IVoFormatImplFact *const *f = VoFmtParser__registry(); *f; f++)
        if (strcmp((*f)->getName(), name) == 0)
            return *f;
    return nullptr;
}

int VoFmtParser__new(IVoStream *stream, const char *mimeType, IVoFormatParser **out)
{
    if (!stream || !out)
        return BRERR_INVAL;
    // NULL skips the MIME check.
    if (mimeType) {
        bool known = false;
        for (const char *m : kMimeTypes)
            known = known || strcmp(m, mimeType) == 0;
        if (!known)
            return BRERR_UNSUPPORTED;
    }
    VoFmtParser *p = nullptr;
    // vo__make runs init(stream); on failure no parser is handed out.
    int rc = vo__make(&p, stream);
    if (rc < 0)
        return rc;
    *out = p;
    return 0;
}

int VoFmtParser__probe(IVoStream *stream, IVoFormatImplFact *factory, IVoFormatParser **out)
{
    if (!stream || !factory || !out)
        return BRERR_INVAL;
    VoRef<IVoFormatParser> ifc;
    int rc = VoFmtParser__new(stream, nullptr, ifc.out());
    if (rc < 0)
        return rc;
    VoFmtParser *p = static_cast<VoFmtParser *>(ifc.get());
    uint8_t *buf = (uint8_t *)malloc(VOFMT_READ_SIZE);
    int64_t pos = stream->seek(0, VOSTREAM_SEEK_CUR);
    // A missing buffer or an unknown position skips the read; that case then ends as BRERR_NOENT,
    // like a refusal.
    int n = buf && pos >= 0 ? stream->read(buf, VOFMT_READ_SIZE) : (int)BRERR_NOMEM;
    rc = BRERR_NOENT;
    uint32_t consumed = 0;
    if (n > 0) {
        rc = p->locate(factory, buf, (uint32_t)n);
        consumed = p->lastUsed();
    }
    // The stream is put back even when the factory refused.
    int64_t back = pos >= 0 ? stream->seek(pos, VOSTREAM_SEEK_SET) : pos;
    free(buf);
    if (rc < 0 || back < 0) {
        ifc->close();
        // A refusal gives BRERR_NOENT; a failed seek back gives the seek's error.
        return rc < 0 ? (int)BRERR_NOENT : (int)back;
    }
    // The parser resumes at pos, skipping the bytes the factory consumed.
    p->rewindTo(pos, consumed);
    *out = ifc.release();
    return 0;
}

int VoFmt__newPictureBuffer(VoMemStream **out, uint64_t size)
{
    // Zero or more than 32 MiB gives BRERR_NOSPACE.
    if (size == 0 || size > VOFMT_PICTURE_MAX)
        return BRERR_NOSPACE;
    // The first allocation is at most 64 KiB: a 1 MiB picture starts with 65536 bytes and grows up
    // to the 1 MiB limit.
    uint64_t first = size < 65536 ? size : 65536;
    VoMemStream *m = nullptr;
    int rc = vo__make(&m, VOSTREAM_READ | VOSTREAM_WRITE | VOMEMSTREAM_OWNED | VOMEMSTREAM_ALLOC | VOMEMSTREAM_GROW,
                      nullptr, first, nullptr);
    if (rc < 0)
        return rc;
    m->setLimit(size);
    *out = m;
    return 0;
}

int VoFmt__reportPicture(IVoFormatImplSink *sink, VoMemStream *picture, const char *mimeType)
{
    VoRef<IVoStream> s;
    int rc = VoStreamWithMimeType__new(picture, mimeType, s.out());
    if (rc < 0)
        return rc;
    // The local reference is dropped on return; the item map holds its own. The sink's answer is
    // not checked.
    sink->notifyItemFound(VOFMT_KEY_THUMBNAIL, VOTYPE_IID_IVOSTREAM, s.get());
    return 0;
}

/* ---- VoStreamWithMimeType ---- */

int VoStreamWithMimeType::init(VoMemStream *stream, const char *mimeType)
{
    stream_ = VoRef<VoMemStream>::retain(stream);
    // NULL becomes an empty type, so getMimeType has a string whenever init succeeded.
    mime_ = strdup(mimeType ? mimeType : "");
    return mime_ ? 0 : BRERR_NOMEM;
}

VoStreamWithMimeType::~VoStreamWithMimeType() { free(mime_); }

int VoStreamWithMimeType::getifc(unsigned iid, void **out)
{
    return vo__getifc<VoIfc<VOTYPE_IID_IVOOBJ, IVoObj, IVoStream>, VoIfc<VOTYPE_IID_IVOSTREAM, IVoStream>,
                      VoIfc<VOTYPE_IID_IVOOBJWITHMIMETYPE, IVoObjWithMimeType>>(this, iid, out);
}

int VoStreamWithMimeType::read(void *buf, unsigned len) { return stream_ ? stream_->read(buf, len) : (int)BRERR_BADSTATE; }
int VoStreamWithMimeType::write(const void *buf, unsigned len) { return stream_ ? stream_->write(buf, len) : (int)BRERR_BADSTATE; }
int64_t VoStreamWithMimeType::seek(int64_t offset, int whence) { return stream_ ? stream_->seek(offset, whence) : (int64_t)BRERR_BADSTATE; }
int VoStreamWithMimeType::sync() { return stream_ ? stream_->sync() : (int)BRERR_BADSTATE; }
int64_t VoStreamWithMimeType::sendTo(IVoStream *dst, int64_t length) { return stream_ ? stream_->sendTo(dst, length) : (int64_t)BRERR_BADSTATE; }
const char *VoStreamWithMimeType::getMimeType() { return mime_; }

int VoStreamWithMimeType::close()
{
    if (stream_) {
        stream_->close();
        // After this, every forwarding method answers BRERR_BADSTATE.
        stream_.reset();
    }
    return BRERR_HANDLED;
}

int VoStreamWithMimeType__new(VoMemStream *stream, const char *mimeType, IVoStream **out)
{
    if (!stream || !out)
        return BRERR_INVAL;
    VoStreamWithMimeType *s = nullptr;
    int rc = vo__make(&s, stream, mimeType);
    if (rc < 0)
        return rc;
    *out = static_cast<IVoStream *>(s);
    return 0;
}
