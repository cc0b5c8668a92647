/*
 * msglist: one line for each message of an area, from its header.
 *
 *   msglist sdm|quimb|jam AREA
 *
 * Walks the area with MSGN_NEXT, so gaps in the numbering of a *.MSG
 * directory are skipped.  Exit status 1 when the area cannot be opened,
 * 2 when a message could not be read (the others are still listed).
 */
#include <stdio.h>

#include "area_type.h"
#include "purlex/msgbase.h"

static void PrintAddress(const NETADDR* address) {
  printf("%u:%u/%u", address->zone, address->net, address->node);
  if (address->point != 0) printf(".%u", address->point);
}

/* Reads and prints the header of an open message; 0 or -1. */
static int ListOne(MSG* area, MSGH* msg) {
  XMSG header;
  if (area->api->ReadMsg(msg, &header, 0, 0, NULL, 0, NULL) == MSGBASE_FAILED) return -1;
  printf("%5lu  %-20.36s ", (unsigned long)area->cur_msg, (const char*)header.from);
  PrintAddress(&header.orig);
  printf(" -> %-20.36s ", (const char*)header.to);
  PrintAddress(&header.dest);
  printf("  %s%s %.72s\n", (header.attr & ATTR_PRIVATE) ? "P" : "-",
         (header.attr & ATTR_RECEIVED) ? "R" : "-", (const char*)header.subj);
  return 0;
}

int main(int argc, char** argv) {
  struct _minf startup = {0, 1, 0};
  word type;
  MSG* area;
  MSGH* msg;
  int status = 0;

  if (argc != 3 || (type = AreaTypeOf(argv[1])) == 0) {
    fprintf(stderr, "usage: msglist sdm|quimb|jam AREA\n");
    return 1;
  }
  MSGOPENAPI(&startup);
  area = MSGOPENAREA(argv[2], AREAMODE_EXISTING, type);
  if (area == NULL) {
    fprintf(stderr, "msglist: %s: %s\n", argv[2], MSGERRTEXT(msgbaseerr));
    MSGCLOSEAPI();
    return 1;
  }
  /* cur_msg starts at 0, before the first message. */
  while ((msg = area->api->OpenMsg(area, MSGMODE_READ, MSGN_NEXT)) != NULL) {
    if (ListOne(area, msg) != 0) {
      fprintf(stderr, "msglist: message %lu: %s\n", (unsigned long)area->cur_msg,
              MSGERRTEXT(msgbaseerr));
      status = 2;
    }
    area->api->CloseMsg(msg);
  }
  if (msgbaseerr != ERR_NO_ENTRY) { /* anything but the end of the area */
    fprintf(stderr, "msglist: %s: %s\n", argv[2], MSGERRTEXT(msgbaseerr));
    status = 2;
  }
  MSGDISCARDAREA(area);
  MSGCLOSEAPI();
  return status;
}
