/*
 * msgcount: how many messages an area holds.
 *
 *   msgcount sdm|quimb|jam AREA
 *
 * Prints "AREA: N messages, highest number H".  Exit status 1 when the
 * area cannot be opened.
 */
#include <stdio.h>

#include "area_type.h"
#include "purlex/msgbase.h"

int main(int argc, char** argv) {
  struct _minf startup = {0, 1, 0}; /* req_version 0, default zone 1 */
  word type;
  MSG* area;
  int status = 0;

  if (argc != 3 || (type = AreaTypeOf(argv[1])) == 0) {
    fprintf(stderr, "usage: msgcount sdm|quimb|jam AREA\n");
    return 1;
  }
  MSGOPENAPI(&startup);
  area = MSGOPENAREA(argv[2], AREAMODE_EXISTING, type);
  if (area == NULL) {
    fprintf(stderr, "msgcount: %s: %s\n", argv[2], MSGERRTEXT(msgbaseerr));
    MSGCLOSEAPI();
    return 1;
  }
  printf("%s: %lu messages, highest number %lu\n", argv[2], (unsigned long)area->num_msg,
         (unsigned long)area->high_msg);
  /* Only looked at: closing without writing anything back. */
  if (MSGDISCARDAREA(area) != 0) {
    fprintf(stderr, "msgcount: %s: %s\n", argv[2], MSGERRTEXT(msgbaseerr));
    status = 1;
  }
  MSGCLOSEAPI();
  return status;
}
