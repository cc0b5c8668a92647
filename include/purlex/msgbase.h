/*
 * MSGBASE: the message-base library of Purlex.
 *
 * A plain C interface: records, constants, the driver operation table and
 * the library's entry points.  C and C++ programs link against it alike.
 *
 * Start with MSGOPENAPI, open areas with MSGOPENAREA, reach every further
 * operation through the area's table (area->api->OpenMsg(...)), and finish
 * with MSGCLOSEAPI.  Buffers the library returns (control information) come
 * from malloc and are released with free().
 */
#ifndef PURLEX_MSGBASE_H
#define PURLEX_MSGBASE_H

#include "purlex/msgbase_version.h"

/* Marks what the shared library exports; every other symbol is hidden. */
#if defined(MSGBASE_BUILDING) && defined(__GNUC__)
#define MSGBASE_API __attribute__((visibility("default")))
#else
#define MSGBASE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Integer types by width, as the library names them. */
typedef unsigned char byte;
typedef unsigned short word;
typedef signed short sword;
typedef unsigned int dword;
typedef signed int sdword;

/* A message identifier that, unlike its number, survives kills. */
typedef dword UMSGID;

/* ---- Records exchanged with callers ------------------------------------ */

/* These records keep their historical sizes and field order in memory, so
 * they are packed to 16-bit alignment.  Their on-disk images are produced
 * by the library's codec, never by copying memory. */
#pragma pack(push, 2)

/* A FidoNet address: zone:net/node.point. 8 bytes. */
typedef struct _netaddr {
  word zone;
  word net;
  word node;
  word point;
} NETADDR;

/* A date and time packed as DOS packs them. 4 bytes: date word, time word. */
struct _dosdate {
  word da : 5; /* day of the month, 1-31 */
  word mo : 4; /* month, 1-12 */
  word yr : 7; /* years since 1980 */
};

struct _dostime {
  word ss : 5; /* seconds divided by two */
  word mm : 6; /* minutes */
  word hh : 5; /* hours */
};

struct _stamp {
  struct _dosdate date;
  struct _dostime time;
};

#define XMSG_FROM_SIZE 36
#define XMSG_TO_SIZE 36
#define XMSG_SUBJ_SIZE 72
#define XMSG_DATE_SIZE 20
#define MAX_REPLY 10

/* The message header as callers see it. 238 bytes. */
typedef struct _xmsg {
  dword attr;
  byte from[XMSG_FROM_SIZE];
  byte to[XMSG_TO_SIZE];
  byte subj[XMSG_SUBJ_SIZE];
  NETADDR orig;
  NETADDR dest;
  struct _stamp date_written;
  struct _stamp date_arrived;
  sword utc_ofs;
  UMSGID replyto;
  UMSGID replies[MAX_REPLY];
  byte ftsc_date[XMSG_DATE_SIZE];
} XMSG;

#pragma pack(pop)

#define XMSG_SIZE 238

/* Start-up information handed to MSGOPENAPI. */
struct _minf {
  word req_version;
  word def_zone;  /* zone assumed for *.MSG addresses that carry none */
  word haveshare; /* set by MSGOPENAPI: nonzero when byte locks are in force */
};

struct _apifuncs;

/* The area handle. */
typedef struct _msgbase {
  dword id;
  word len;
  word type;
  dword num_msg;
  dword cur_msg;
  dword high_msg;
  dword high_water;
  word sz_xmsg;
  byte locked;
  byte isecho;
  struct _apifuncs* api;
  void* apidata;
} MSG;

/* The public beginning of a message handle; drivers extend it. */
typedef struct _msgh {
  MSG* sq;
  dword id;
  dword bytes_written;
  dword cur_pos;
} MSGH;

/* The sixteen driver operations, in slot order. */
struct _apifuncs {
  sword (*CloseArea)(MSG* area);
  MSGH* (*OpenMsg)(MSG* area, word mode, dword number);
  sword (*CloseMsg)(MSGH* msg);
  dword (*ReadMsg)(MSGH* msg, XMSG* header, dword text_offset, dword text_max, byte* text_buf,
                   dword ctrl_max, byte* ctrl_buf);
  sword (*WriteMsg)(MSGH* msg, word appending, XMSG* header, byte* text_buf, dword text_len,
                    dword total_len, dword ctrl_len, byte* ctrl_buf);
  sword (*KillMsg)(MSG* area, dword number);
  sword (*Lock)(MSG* area);
  sword (*Unlock)(MSG* area);
  sword (*SetCurPos)(MSGH* msg, dword position);
  dword (*GetCurPos)(MSGH* msg);
  UMSGID (*MsgnToUid)(MSG* area, dword number);
  dword (*UidToMsgn)(MSG* area, UMSGID uid, word match);
  dword (*GetHighWater)(MSG* area);
  sword (*SetHighWater)(MSG* area, dword number);
  dword (*GetTextLen)(MSGH* msg);
  dword (*GetCtrlLen)(MSGH* msg);
};

/* ---- Constants ---------------------------------------------------------- */

/* The failure result of the operations that return a dword. */
#define MSGBASE_FAILED 0xFFFFFFFFUL

#define AREA_HANDLE_ID 0x0201414DUL /* bytes 4D 41 01 02 */
#define MSG_HANDLE_ID 0x0302484DUL  /* bytes 4D 48 02 03 */

/* Area type flags. */
#define AREA_SDM 0x01
#define AREA_QUIMB 0x02
#define AREA_JAM 0x08
#define AREA_ECHO 0x80

/* Area open modes. */
#define AREAMODE_EXISTING 0
#define AREAMODE_CREATE 1
#define AREAMODE_CREATE_IF_MISSING 2
#define AREAMODE_READONLY                                   \
  3 /* an existing area, its files opened for reading only: \
       every write, kill or mark change fails with ERR_ACCESS */

/* Message open modes. */
#define MSGMODE_CREATE 0
#define MSGMODE_READ 1
#define MSGMODE_WRITE 2
#define MSGMODE_READWRITE 3

/* Special message numbers. */
#define MSGN_CURRENT 0xFFFFFFFFUL
#define MSGN_PREVIOUS 0xFFFFFFFEUL
#define MSGN_NEXT 0xFFFFFFFDUL

/* UID search types. */
#define UIDMATCH_EQUAL 0
#define UIDMATCH_AT_OR_ABOVE 1
#define UIDMATCH_AT_OR_BELOW 2

/* Attribute bits (the low 16 are the FidoNet attribute word). */
#define ATTR_PRIVATE 0x0001UL
#define ATTR_CRASH 0x0002UL
#define ATTR_RECEIVED 0x0004UL
#define ATTR_SENT 0x0008UL
#define ATTR_FILE 0x0010UL
#define ATTR_TRANSIT 0x0020UL
#define ATTR_ORPHAN 0x0040UL
#define ATTR_KILLSENT 0x0080UL
#define ATTR_LOCAL 0x0100UL
#define ATTR_HOLD 0x0200UL
#define ATTR_XX2 0x0400UL
#define ATTR_FRQ 0x0800UL
#define ATTR_RRQ 0x1000UL
#define ATTR_CPT 0x2000UL
#define ATTR_ARQ 0x4000UL
#define ATTR_URQ 0x8000UL

/* Address part meaning "all", from PARSENN with wildcards. */
#define ADDR_WILDCARD 0xDD6Du

/* Error codes held in msgbaseerr. */
#define ERR_NONE 0
#define ERR_BAD_HANDLE 1
#define ERR_BAD_FILE 2
#define ERR_NO_MEMORY 3
#define ERR_NO_DISK_SPACE 4
#define ERR_NO_ENTRY 5
#define ERR_BAD_CHAIN 6
#define ERR_STILL_OPEN 7
#define ERR_LOCKED 8
#define ERR_ACCESS 9       /* the system refused access to a file of the area (permissions) */
#define ERR_UNSUPPORTED 10 /* the job does not apply to this kind of area */

/* ---- Globals ------------------------------------------------------------ */

MSGBASE_API extern word msgbaseerr;  /* code of the most recent failure */
MSGBASE_API extern struct _minf _mi; /* the library's copy of the start-up record */

/* ---- Entry points ------------------------------------------------------- */

MSGBASE_API const char* MSGVERSION(void);
MSGBASE_API dword MSGVERSIONNUMBER(void);
MSGBASE_API sword MSGOPENAPI(struct _minf* startup);
MSGBASE_API sword MSGCLOSEAPI(void);
MSGBASE_API word SHARELOADED(void);
MSGBASE_API MSG* MSGOPENAREA(const char* path, word mode, word type);
MSGBASE_API word MSGVALIDATE(word type, const char* path);
MSGBASE_API sword InvalidMh(MSG* area);
MSGBASE_API sword InvalidMsgh(MSGH* msg);

/* Closes an area without writing anything back: no index or header
 * write-back, no high-water-mark message; a lock held is released.  For
 * read-only work (reports, dry runs).  Fails like CloseArea while message
 * handles are open. */
MSGBASE_API sword MSGDISCARDAREA(MSG* area);

/* The number of the message that holds the area's high-water-mark
 * bookkeeping rather than mail, so that tools neither judge, kill nor list
 * it: 1 in a *.MSG area whose message 1 is the mark message, 0 when no
 * message is (Quimb bases keep the mark in their header: always 0).  In a
 * *.MSG echo area message 1 is always the mark, whoever wrote it; in other
 * *.MSG areas message 1 is the mark when its sender is the library's own
 * mark user, or its subject is "HighWater mark" (any case) and its text is
 * empty, as other tossers write it.
 * Reads message 1 in a *.MSG area that is not an echo area; writes
 * nothing and leaves the current message where it was.  Sets ERR_NONE;
 * returns 0 with ERR_BAD_HANDLE for a bad handle, and 0 with ERR_ACCESS or
 * ERR_BAD_FILE when message 1 exists but cannot be read. */
MSGBASE_API dword MSGMARKNUMBER(MSG* area);

/* Read-only integrity check of an area: report is called once per problem
 * found, with where it is ("index entry 12", "frame at 4660", "12.msg")
 * and what is wrong.  Returns the number of problems, or -1 with
 * msgbaseerr set when the area cannot be examined.  Changes no byte. */
typedef void (*MSGCHECKREPORT)(void* ctx, const char* where, const char* problem);
MSGBASE_API sdword MSGCHECKAREA(const char* path, word type, MSGCHECKREPORT report, void* ctx);

/* ---- Maintenance jobs -----------------------------------------------------
 *
 * Pack, repair, purge and renumber an area given by its path and type.  A
 * job opens the area itself and holds the area's lock from its first read to
 * its last write; when another process holds the lock, the job waits for it
 * (lock_wait_seconds) and then fails with ERR_LOCKED, having changed nothing.
 *
 * Pack and repair write their result into the very files the area has (the
 * same inodes), never into new files renamed over them, so programs that
 * keep the files open go on seeing the area.  The new contents are built and
 * committed to disk first in a journal beside the area (BASE.sqd-journal for
 * a Quimb base), then copied back under the lock; a crash at any moment
 * leaves the old area or the new one, and the next open or lock of the area
 * finishes (or, before its commit, discards) the journal.
 *
 * Every job returns 0 when it is done (or had nothing to do) and -1 with
 * msgbaseerr set when it failed; result->locked then tells whether the
 * failure came before anything could change (0: the area could not be
 * opened or locked) or part-way (1: what was done is reported and safe).
 * A repair that finished with damage it could not mend returns 0 with
 * result->damage_left above 0.  Jobs that do not apply to a kind of area
 * fail with ERR_UNSUPPORTED (Quimb renumber: its numbers are always 1..n).
 */

#define MAINT_DRY_RUN 0x0001UL    /* report what would be done; write nothing */
#define MAINT_PACK_AFTER 0x0002UL /* purge: pack the area when the kills are done */

/* Purge filters: a message is killed when it matches all that are given. */
#define PURGE_OLDER_THAN 0x0001UL       /* arrived (else written) older_than_days ago or more */
#define PURGE_KEEP 0x0002UL             /* the keep newest messages are never killed */
#define PURGE_RECEIVED_PRIVATE 0x0004UL /* ATTR_RECEIVED and ATTR_PRIVATE both set */
#define PURGE_FROM 0x0008UL             /* the sender is `from` (whole name, ASCII case-blind) */
#define PURGE_TO 0x0010UL               /* the addressee is `to` (likewise) */
#define PURGE_ATTR 0x0020UL             /* every bit of attr_mask is set */

/* What a line of a job's report says about its subject. */
#define MAINT_LINE_KEPT 0      /* kept as it was */
#define MAINT_LINE_MENDED 1    /* rewritten into sound form */
#define MAINT_LINE_DROPPED 2   /* left out of the area (and where its bytes went) */
#define MAINT_LINE_RECOVERED 3 /* a message found again and put back */
#define MAINT_LINE_KILLED 4    /* killed by a purge */
#define MAINT_LINE_DAMAGE 5    /* damage found that the job could not mend */
#define MAINT_LINE_NOTE 6      /* anything else worth saying (backups, journals) */

/* One line of the report: where is "frame at 4660", "12.msg", ...; text
 * says what was done and why. */
typedef void (*MSGMAINTREPORT)(void* ctx, int kind, const char* where, const char* text);
/* Progress: done of total steps (messages, frames or bytes). */
typedef void (*MSGMAINTPROGRESS)(void* ctx, dword done, dword total);
/* Purge: called under the lock for every message chosen, before the first
 * kill, with the area open and number as it was before the purge. */
typedef void (*MSGPURGECHOSEN)(void* ctx, MSG* area, dword number);

typedef struct _maintopts {
  dword flags;                /* MAINT_* */
  unsigned lock_wait_seconds; /* 0: the library's own short wait */
  MSGMAINTREPORT report;      /* may be null */
  void* report_ctx;
  /* purge only */
  dword filters; /* PURGE_* */
  dword older_than_days;
  dword keep;
  dword attr_mask; /* ATTR_* bits */
  const char* from;
  const char* to;
  long long now; /* the time ages count from (seconds since 1970); 0: the clock */
  MSGPURGECHOSEN chosen;
  void* chosen_ctx;
} MSGMAINTOPTS;

typedef struct _maintresult {
  dword kept;        /* messages in the area afterwards */
  dword killed;      /* purged */
  dword recovered;   /* repair: sound messages put back that the area had lost */
  dword dropped;     /* frames, files or messages left out (kept aside where said) */
  dword mended;      /* things repair rewrote */
  dword damage_left; /* repair: damage found that it could not mend */
  unsigned long long bytes_before;
  unsigned long long bytes_after;
  byte locked; /* the job had the area open and locked */
} MSGMAINTRESULT;

/* Every entry takes opts (null: all defaults), progress (may be null) and
 * fills result (may be null). */
MSGBASE_API sword MSGPACKAREA(const char* path, word type, const MSGMAINTOPTS* opts,
                              MSGMAINTPROGRESS progress, void* progress_ctx,
                              MSGMAINTRESULT* result);
MSGBASE_API sword MSGREPAIRAREA(const char* path, word type, const MSGMAINTOPTS* opts,
                                MSGMAINTPROGRESS progress, void* progress_ctx,
                                MSGMAINTRESULT* result);
MSGBASE_API sword MSGPURGEAREA(const char* path, word type, const MSGMAINTOPTS* opts,
                               MSGMAINTPROGRESS progress, void* progress_ctx,
                               MSGMAINTRESULT* result);
MSGBASE_API sword MSGRENUMBERAREA(const char* path, word type, const MSGMAINTOPTS* opts,
                                  MSGMAINTPROGRESS progress, void* progress_ctx,
                                  MSGMAINTRESULT* result);

/* A short English text for an error code ("the area is locked by ..."). */
MSGBASE_API const char* MSGERRTEXT(word code);

/* Quimb bases: the addressee hash stored in the index, and the message
 * limit (max_msgs, 0 = none), protected count and retention setting. */
MSGBASE_API dword QUIMBHASH(const byte* text);
MSGBASE_API void QUIMBSETMAXMSG(MSG* area, dword max_msgs, dword protect_count,
                                dword retention_value);

/* Control information: kludge lines held apart from the text. */
MSGBASE_API char* StripNasties(char* text);
MSGBASE_API char* COPYTOCONTROLBUF(const char* text, const char** after_kludges, word* length);
MSGBASE_API char* GETCTRLTOKEN(const char* ctrl, const char* token);
MSGBASE_API void CONVERTCONTROLINFO(char* ctrl, NETADDR* orig, NETADDR* dest);
MSGBASE_API char* CVTCTRLTOKLUDGE(const char* ctrl);
MSGBASE_API void REMOVEFROMCTRL(char* ctrl, const char* token);
MSGBASE_API word NUMKLUDGES(const char* ctrl);

/* *.MSG areas: the zone and point kludge lines (INTL, FMPT, TOPT) that
 * carry what the stored header cannot hold.  write_line receives each
 * NUL-terminated line; a line whose marker existing_kludges (may be null)
 * already holds is left out.  Returns the total length of the lines. */
MSGBASE_API word WRITEZPINFO(const XMSG* msg, void (*write_line)(const char* line),
                             const char* existing_kludges);

/* FidoNet address text zone:net/node.point. */
MSGBASE_API void PARSE_NETNODE(const char* address_text, word* zone, word* net, word* node,
                               word* point);
MSGBASE_API void PARSENN(const char* address_text, word* zone, word* net, word* node, word* point,
                         word allow_wildcards);

#ifdef __cplusplus
}
#endif

#endif /* PURLEX_MSGBASE_H */
