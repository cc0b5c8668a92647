/*
 * msgpost: adds a message to an area, its text read from standard input.
 *
 *   msgpost sdm|quimb|jam AREA FROM TO SUBJECT < text
 *
 * The area is made when it does not exist.  The message is stamped with
 * the local time and gets the Local attribute; line ends become the
 * carriage returns FidoNet text uses.  Exit status 1 when the area cannot
 * be opened or locked, 2 when the message could not be written.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "area_type.h"
#include "purlex/msgbase.h"

/* All of standard input in one malloc'ed buffer, "\n" turned into "\r". */
static byte* ReadText(dword* length) {
  size_t size = 0, capacity = 4096;
  byte* text = malloc(capacity);
  int c;
  while (text != NULL && (c = getchar()) != EOF) {
    if (size == capacity) {
      byte* bigger = realloc(text, capacity *= 2);
      if (bigger == NULL) free(text);
      text = bigger;
      if (text == NULL) break;
    }
    text[size++] = (byte)(c == '\n' ? '\r' : c);
  }
  *length = (dword)size;
  return text;
}

static void Copy(byte* field, size_t size, const char* text) {
  strncpy((char*)field, text, size - 1);
  field[size - 1] = '\0';
}

/* The header of a new local message, written now. */
static void MakeHeader(XMSG* header, const char* from, const char* to, const char* subject) {
  time_t now = time(NULL);
  struct tm* local = localtime(&now);
  memset(header, 0, sizeof *header);
  header->attr = ATTR_LOCAL;
  Copy(header->from, sizeof header->from, from);
  Copy(header->to, sizeof header->to, to);
  Copy(header->subj, sizeof header->subj, subject);
  header->orig.zone = header->dest.zone = _mi.def_zone;
  if (local != NULL) {
    header->date_written.date.da = (word)local->tm_mday;
    header->date_written.date.mo = (word)(local->tm_mon + 1);
    header->date_written.date.yr = (word)(local->tm_year - 80);
    header->date_written.time.hh = (word)local->tm_hour;
    header->date_written.time.mm = (word)local->tm_min;
    header->date_written.time.ss = (word)(local->tm_sec / 2);
    strftime((char*)header->ftsc_date, sizeof header->ftsc_date, "%d %b %y  %H:%M:%S", local);
  }
  header->date_arrived = header->date_written;
}

/* Writes the message in one go; 0 or -1 with msgbaseerr set. */
static int Post(MSG* area, XMSG* header, byte* text, dword length) {
  MSGH* msg = area->api->OpenMsg(area, MSGMODE_CREATE, 0);
  int result;
  if (msg == NULL) return -1;
  result = area->api->WriteMsg(msg, 0, header, text, length, length, 0, NULL);
  if (area->api->CloseMsg(msg) != 0) result = -1;
  return result;
}

int main(int argc, char** argv) {
  struct _minf startup = {0, 1, 0};
  word type;
  MSG* area;
  XMSG header;
  byte* text;
  dword length;
  int status = 0;

  if (argc != 6 || (type = AreaTypeOf(argv[1])) == 0) {
    fprintf(stderr, "usage: msgpost sdm|quimb|jam AREA FROM TO SUBJECT < text\n");
    return 1;
  }
  text = ReadText(&length);
  if (text == NULL) {
    fprintf(stderr, "msgpost: out of memory\n");
    return 2;
  }
  MSGOPENAPI(&startup);
  area = MSGOPENAREA(argv[2], AREAMODE_CREATE_IF_MISSING, type);
  if (area == NULL || area->api->Lock(area) != 0) {
    fprintf(stderr, "msgpost: %s: %s\n", argv[2], MSGERRTEXT(msgbaseerr));
    if (area != NULL) MSGDISCARDAREA(area);
    free(text);
    MSGCLOSEAPI();
    return 1;
  }
  MakeHeader(&header, argv[3], argv[4], argv[5]);
  if (Post(area, &header, text, length) != 0) {
    fprintf(stderr, "msgpost: %s: %s\n", argv[2], MSGERRTEXT(msgbaseerr));
    status = 2;
  } else {
    printf("posted message %lu\n", (unsigned long)area->high_msg);
  }
  area->api->Unlock(area);
  /* CloseArea writes the area's bookkeeping back. */
  if (area->api->CloseArea(area) != 0) {
    fprintf(stderr, "msgpost: %s: %s\n", argv[2], MSGERRTEXT(msgbaseerr));
    status = 2;
  }
  free(text);
  MSGCLOSEAPI();
  return status;
}
