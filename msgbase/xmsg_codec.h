// The 238-byte stored image of an XMSG, field by field, little-endian.
#pragma once

#include "purlex/msgbase.h"

namespace purlex {

void EncodeXmsg(const XMSG& msg, unsigned char out[XMSG_SIZE]);
void DecodeXmsg(const unsigned char in[XMSG_SIZE], XMSG* msg);

void EncodeNetaddr(const NETADDR& addr, unsigned char out[8]);
NETADDR DecodeNetaddr(const unsigned char in[8]);

}  // namespace purlex

namespace purlex {
// The 4-byte image of a DOS stamp: date word, then time word.
void EncodeStamp(const struct _stamp& stamp, unsigned char out[4]);
struct _stamp DecodeStamp(const unsigned char in[4]);
}  // namespace purlex
