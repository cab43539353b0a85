/* File contents of the service file system: the per-file transfer URL on the
 * service's file endpoint (device id, service id, file id and an optional
 * sub-resource "tn", "pv" or "st"), how the session token travels (cookie,
 * or a path segment for older services on a local network address), the
 * upload headers, the service-version rule for sub-resources, and
 * VoVFSRPCStream, the stream handed out for a file: an HTTP stream that
 * keeps the record's size in step with writes and sends a pending modified
 * time when closed (log tag "VFSRPC").
 *
 * A stream is used by one caller at a time; while open it is listed in its
 * record's open-stream list (under the file system's stream lock) so that a
 * size change flushes it first. */
#ifndef VFS_VOVFS_RPCSTREAM_H
#define VFS_VOVFS_RPCSTREAM_H

#include "core/vostream.h"
#include "core/vourl.h"
#include "vfs/vovfsmetadata.h"

class VoVFSRPC;
class VoVFSRPCMetadata;

/* Longest transfer URL. */
#define VOVFSRPC_URL_MAX 2047

/* The file endpoint for the file (referenced), or NULL (an album that is
 * not writable, for a write). */
IVoURL *vovfsrpcstream__fileURLFor(VoVFSRPC *fs, IVoMetadataFile *file, bool write);

/* Opens resource `type` of the file: 0 and a VoVFSRPCStream, BRERR_UNSUPPORTED for a
 * resource the file or its service does not offer, BRERR_NOTAUTH without a URL, BRERR_INVAL
 * for ids that cannot form a URL, or the HTTP stream's error. The options
 * text may hold "purpose=import" and "fsize=" followed by a number. */
int vovfsrpcstream__open(VoVFSRPCMetadata *file, int type, unsigned openFlags,
                         const char *options, IVoStream **out);

#endif
