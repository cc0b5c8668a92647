/*
 * MSGBASE: the message-base library of Purlex.
 *
 * A plain C99 interface to FidoNet message areas: *.MSG directories (the
 * Sdm driver), Quimb bases (a .sqd data file and a .sqi index) and JAM
 * bases (.jhr, .jdt, .jdx and .jlr files).  C and C++ programs use it alike; link with
 * `pkg-config --cflags --libs purlex` (add --static for libmsgbase.a) or
 * find_package(Purlex) and Purlex::msgbase.  The manual page msgbase(3)
 * walks through a program.
 *
 * THE LIFE OF A PROGRAM
 *
 *   MSGOPENAPI(&startup)                    start the library, once
 *   area = MSGOPENAREA(path, mode, type)    open an area: an MSG handle
 *   msg = area->api->OpenMsg(area, ...)     every further operation goes
 *   area->api->ReadMsg(msg, ...)            through the area's operation
 *   area->api->CloseMsg(msg)                table, whatever its kind
 *   area->api->CloseArea(area)              write back and close
 *   MSGCLOSEAPI()                           stop the library
 *
 * RESULTS AND ERRORS
 *
 * Every call reports failure by its result alone: -1 for the sword
 * results, a null pointer for the pointer results, MSGBASE_FAILED (all
 * bits set) for most dword results (each entry below says which).  The
 * reason is then in the global msgbaseerr, one of the ERR_* codes, and
 * MSGERRTEXT() gives it as text.  msgbaseerr means something only right
 * after a failure: some operations reset it to ERR_NONE when they succeed
 * and others leave it as it was.  Nothing is ever printed, and the
 * library never ends the program.
 *
 * WHO OWNS WHAT
 *
 * An MSG (area) handle belongs to the library from MSGOPENAREA until a
 * CloseArea or MSGDISCARDAREA that returns 0; an MSGH (message) handle
 * from OpenMsg until CloseMsg.  Never free() a handle, and never use one
 * after it was closed.  The records and buffers a caller passes in stay
 * the caller's; the library copies what it keeps.  The few calls that
 * return a new string (COPYTOCONTROLBUF, GETCTRLTOKEN, CVTCTRLTOKLUDGE)
 * or block (MSGREADNATIVE) take it from malloc: the caller releases it
 * with free().  Texts that MSGERRTEXT and MSGVERSION return are constant
 * and never freed.
 *
 * THREADS AND PROCESSES
 *
 * The library is not thread-safe.  msgbaseerr and _mi are plain globals
 * that every call may change, so a program calls the library from one
 * thread at a time: from one thread only, or with every call (and the
 * reading of msgbaseerr after it) under one mutex of the program's.
 * Two threads must never work on one handle at the same time even then.
 *
 * Processes are another matter: any number of programs, this library's
 * and other tossers', may open the same area at once.  A Quimb or JAM
 * base is shared through a byte-range lock on its files: an area locked
 * with Lock is the holder's alone to change until Unlock; a write or kill
 * on an area that is not locked takes the lock for that one call, waiting
 * up to two seconds for another holder before it fails with ERR_LOCKED.
 * Reading needs no lock, but what is read of a base that another process
 * is changing may be out of date by the time it is used: hold the lock
 * across a read that a change depends on (read, judge, kill).  A *.MSG
 * area has no lock (Lock and Unlock do nothing): every message is a file
 * of its own, and new messages of several writers get numbers of their
 * own.  The locks are taken on open file descriptions, so two areas that
 * one process opened on the same base exclude each other too, and a
 * handle must not be used by both sides of a fork().
 *
 * VERSIONS
 *
 * MSGBASE_VERSION_MAJOR, _MINOR, _PATCH, _NUMBER and _STRING
 * (<purlex/msgbase_version.h>, included here) are the version of the
 * header a program was compiled with; MSGVERSION() and MSGVERSIONNUMBER()
 * that of the library it runs with.  Within one major version the library
 * keeps every record layout, slot, constant and entry point of this
 * header: the shared object's name (SONAME) carries the major version.
 */
#ifndef PURLEX_MSGBASE_H
#define PURLEX_MSGBASE_H

#include "purlex/msgbase_version.h"

/* Marks what the shared library exports; every other symbol is hidden.  A
 * program has no use for it. */
#if defined(MSGBASE_BUILDING) && defined(__GNUC__)
#define MSGBASE_API __attribute__((visibility("default")))
#else
#define MSGBASE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Integer types by width, as the library names them: 8, 16 and 32 bits,
 * unsigned unless the name starts with s. */
typedef unsigned char byte;
typedef unsigned short word;
typedef signed short sword;
typedef unsigned int dword;
typedef signed int sdword;

/* A message identifier that, unlike its number, survives kills: in a
 * Quimb base a counter the base keeps, in a *.MSG area and a JAM base the
 * number itself (their numbers do not move). */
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

/* The message header as callers see it. 238 bytes.  The names and the
 * subject are NUL-terminated: the library forces the last byte of each to
 * NUL and turns bytes below 0x20 into blanks when it reads a header.  attr
 * holds ATTR_* bits; the low 16 are the FidoNet attribute word (a *.MSG
 * area keeps only those).  ftsc_date is the FidoNet date text
 * ("01 Jan 26  12:00:00"); date_written and date_arrived are its packed
 * forms.  replyto and replies[] are UMSGIDs, 0 where there is none. */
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

/* Start-up information handed to MSGOPENAPI, which keeps a copy in _mi.
 *
 * req_version  any value: the library copies it and never reads it (it
 *              refuses no caller for its version).  Put 0 there; to know
 *              which library runs, ask MSGVERSIONNUMBER().
 * def_zone     the FidoNet zone of *.MSG addresses that carry none: the
 *              Sdm driver gives it to every header it reads before INTL
 *              lines override it, writes it into the high-water-mark
 *              message, and adds an INTL line to a message it writes when
 *              either address is in another zone.  The other drivers do
 *              not use it.
 * haveshare    set by MSGOPENAPI to SHARELOADED(); what the caller put
 *              there is overwritten.  Bases are locked only when nonzero. */
struct _minf {
  word req_version;
  word def_zone;
  word haveshare;
};

struct _apifuncs;

/* The area handle, made by MSGOPENAREA.  Callers read its fields and
 * change none of them. */
typedef struct _msgbase {
  dword id;              /* AREA_HANDLE_ID while open, 0 once closed */
  word len;              /* sizeof(MSG) */
  word type;             /* AREA_QUIMB or AREA_JAM for those kinds; for a *.MSG
                            area the type given to MSGOPENAREA without AREA_ECHO */
  dword num_msg;         /* messages in the area */
  dword cur_msg;         /* the current message; 0 is before the first */
  dword high_msg;        /* the highest message number in use */
  dword high_water;      /* the driver's own form of the mark: use GetHighWater */
  word sz_xmsg;          /* XMSG_SIZE */
  byte locked;           /* nonzero while this handle holds the lock */
  byte isecho;           /* 1 when opened with AREA_ECHO */
  struct _apifuncs* api; /* the operation table of the area's driver */
  void* apidata;         /* the driver's own; not for callers */
} MSG;

/* The public beginning of a message handle, made by OpenMsg; the drivers
 * extend it, so never copy one or make one.  Read-only for callers. */
typedef struct _msgh {
  MSG* sq;             /* the area it belongs to */
  dword id;            /* MSG_HANDLE_ID while open, 0 once closed */
  dword bytes_written; /* text bytes written so far through it (Quimb) */
  dword cur_pos;       /* position in the text, after the control lines */
} MSGH;

/* The sixteen operations of an area, in slot order: area->api->Slot(...).
 * Each area has its own copy of its driver's table, valid while the area
 * is open.  Every operation first checks its handle (InvalidMh or
 * InvalidMsgh) and fails with ERR_BAD_HANDLE on a bad one, unless its
 * entry says otherwise.  "Lock" below says whether the operation needs
 * the area locked by the caller (see THREADS AND PROCESSES above). */
struct _apifuncs {
  /* CloseArea: writes the area's bookkeeping back (a lock still held is
   * released first; a Quimb base's header and index, a changed high-water
   * mark), then closes the area.
   * Returns 0, and the handle is gone.  Returns -1 with ERR_STILL_OPEN
   * while message handles of the area are open, or ERR_BAD_FILE /
   * ERR_NO_DISK_SPACE / ERR_NO_MEMORY when the bookkeeping cannot be
   * written: the area then stays open and its handle valid, so that the
   * caller can close its messages and try again, or give up with
   * MSGDISCARDAREA.  Lock: not needed. */
  sword (*CloseArea)(MSG* area);

  /* OpenMsg: opens a message.  number is a message number (1 to
   * high_msg), MSGN_CURRENT, MSGN_PREVIOUS or MSGN_NEXT, or, with
   * MSGMODE_CREATE, 0 for a new message after the last (an existing
   * number with MSGMODE_CREATE replaces that message).  mode is a
   * MSGMODE_*.  Opening an existing message makes it the current one
   * (cur_msg), so MSGN_NEXT from cur_msg 0 walks the area from its first
   * message, over gaps in the numbering.
   * Returns a new handle, to be closed with CloseMsg.  Returns null with
   * ERR_NO_ENTRY (no such message, no previous or next one), ERR_BAD_FILE
   * (a file that cannot be read, damaged data), ERR_ACCESS (a mode other
   * than MSGMODE_READ in an area opened with AREAMODE_READONLY),
   * ERR_NO_MEMORY, or ERR_BAD_CHAIN (a Quimb base whose links lead in a
   * circle).  Lock: not needed; nothing is written before WriteMsg. */
  MSGH* (*OpenMsg)(MSG* area, word mode, dword number);

  /* CloseMsg: finishes and releases a message handle (a Quimb message
   * written shorter than its total_len is padded to it).
   * Returns 0, or -1 with ERR_BAD_HANDLE.  Lock: not needed. */
  sword (*CloseMsg)(MSGH* msg);

  /* ReadMsg: reads what is asked of an open message.  header (may be
   * null) receives the header.  Up to text_max text bytes from text
   * offset text_offset go to text_buf (may be null: no text); the text
   * never includes the control lines.  Pass text_max = the size of
   * text_buf: a text_max of 0 asks a *.MSG area for no text but a Quimb
   * or JAM base for all of the rest of the text.  When ctrl_buf is not
   * null and ctrl_max not 0, up to ctrl_max bytes of the control
   * information go to ctrl_buf, its final NUL included when it fits: size
   * it with GetCtrlLen.  Reading text moves cur_pos to text_offset plus
   * the bytes read.
   * Returns the number of text bytes placed in text_buf (0 when none were
   * asked for or the offset is at the end).  Returns MSGBASE_FAILED with
   * ERR_BAD_FILE (a file that cannot be read, a damaged message) or
   * ERR_BAD_HANDLE (also a Quimb or JAM message opened with
   * MSGMODE_CREATE and not yet written).  Lock: not needed. */
  dword (*ReadMsg)(MSGH* msg, XMSG* header, dword text_offset, dword text_max, byte* text_buf,
                   dword ctrl_max, byte* ctrl_buf);

  /* WriteMsg: writes a message.  With appending 0 the write starts the
   * message: the header (may be null to keep the one stored), ctrl_len
   * bytes of control information from ctrl_buf (may be null; counted up
   * to and including its NUL), and the first text_len bytes of the text
   * from text_buf; total_len is the length the whole text will have (a
   * Quimb base reserves that room; the other kinds grow as written).
   * With appending nonzero, text_len more text bytes follow those written
   * before; control information is taken on the first write only.  The
   * text is FidoNet text: lines end in a carriage return (0x0D).
   * Returns 0, or -1 with ERR_NO_DISK_SPACE (fewer bytes stored than
   * asked), ERR_BAD_FILE, ERR_NO_MEMORY, ERR_ACCESS (an area opened with
   * AREAMODE_READONLY, a *.MSG message opened with MSGMODE_READ, a file
   * the system refuses), ERR_LOCKED (a Quimb or JAM base that another
   * process kept locked for the two seconds the write waits) or
   * ERR_BAD_HANDLE (also an appending write before the first).
   * Lock: advised for a Quimb or JAM base; when it is not held, the write
   * takes it for itself.  A *.MSG area has none. */
  sword (*WriteMsg)(MSGH* msg, word appending, XMSG* header, byte* text_buf, dword text_len,
                    dword total_len, dword ctrl_len, byte* ctrl_buf);

  /* KillMsg: deletes message number (no special numbers; close a handle
   * open on it first).  In a Quimb base every later message moves down
   * by one number and num_msg and high_msg drop by one; in a *.MSG area
   * and a JAM base the other messages keep their numbers (a JAM base
   * marks the message deleted; a pack gives its room back).  A kill below
   * the high-water mark of a *.MSG area lowers the mark.
   * Returns 0, or -1 with ERR_NO_ENTRY (no such message, or one deleted
   * already), ERR_BAD_FILE, ERR_ACCESS, ERR_NO_MEMORY or ERR_LOCKED.
   * Lock: as WriteMsg. */
  sword (*KillMsg)(MSG* area, dword number);

  /* Lock: takes a Quimb or JAM base for this handle alone and reads it
   * afresh, so that what other processes wrote before is seen.  It does
   * not wait: when another process holds the lock it returns -1 and
   * leaves msgbaseerr as it was, so set msgbaseerr to ERR_NONE first and,
   * when it is still ERR_NONE after a failure, try again after a pause.
   * Other failures set ERR_BAD_FILE, or ERR_ACCESS for a JAM base opened
   * with AREAMODE_READONLY.  Returns 0 when the lock is held, also when
   * this handle held it already.  A *.MSG area has no lock: 0. */
  sword (*Lock)(MSG* area);

  /* Unlock: writes what the lock holder changed back and releases the
   * lock.  Returns 0.  Returns -1 without changing msgbaseerr when the
   * area was not locked.  A Quimb base returns -1 with ERR_BAD_FILE or
   * ERR_NO_DISK_SPACE when its write-back failed; when it was the index
   * that could not be written, the area stays locked (locked is still
   * set) so that Unlock can be tried again.  A *.MSG area: 0. */
  sword (*Unlock)(MSG* area);

  /* SetCurPos: sets the message's text position cur_pos.  Returns 0.  On
   * a bad handle a Quimb or JAM base returns -1 and a *.MSG area 0, both
   * with ERR_BAD_HANDLE. */
  sword (*SetCurPos)(MSGH* msg, dword position);

  /* GetCurPos: the message's text position, or MSGBASE_FAILED with
   * ERR_BAD_HANDLE. */
  dword (*GetCurPos)(MSGH* msg);

  /* MsgnToUid: the UMSGID of message number, or MSGBASE_FAILED with
   * ERR_BAD_HANDLE.  A *.MSG area gives the number itself.  A JAM base
   * gives the number, or 0 when it has no such message; a Quimb base 0
   * for number 0 and for a number it cannot look up (with the error of
   * that look-up). */
  UMSGID (*MsgnToUid)(MSG* area, dword number);

  /* UidToMsgn: the number of the message with UMSGID uid; match is a
   * UIDMATCH_* (that message, else the next above, or the last below).
   * Returns 0 when no message matches: a *.MSG area then sets
   * ERR_NO_ENTRY, a Quimb or JAM base sets nothing.  On a bad handle a
   * *.MSG area returns MSGBASE_FAILED, a Quimb or JAM base 0, with
   * ERR_BAD_HANDLE. */
  dword (*UidToMsgn)(MSG* area, UMSGID uid, word match);

  /* GetHighWater: the high-water mark (the highest message a tosser has
   * handled) as a message number; 0 when there is none.  A *.MSG area
   * reads it from its mark message (MSGMARKNUMBER) the first time, a JAM
   * base from its last-read file.  On a bad handle a *.MSG area returns
   * MSGBASE_FAILED, a Quimb or JAM base 0, with ERR_BAD_HANDLE. */
  dword (*GetHighWater)(MSG* area);

  /* SetHighWater: sets the high-water mark to message number; it reaches
   * the disk when the area is closed (a Quimb base: also when unlocked).
   * Returns 0, or -1 with ERR_BAD_HANDLE, or ERR_ACCESS (an area opened
   * with AREAMODE_READONLY; a *.MSG area that is no echo area and whose
   * message 1 is mail, which the mark would overwrite).
   * Lock: not needed. */
  sword (*SetHighWater)(MSG* area, dword number);

  /* GetTextLen: the length of the message's text, control lines not
   * counted; 0 when it cannot be had.  The handle is not checked: pass an
   * open one. */
  dword (*GetTextLen)(MSGH* msg);

  /* GetCtrlLen: the size of buffer ReadMsg needs for the control
   * information, its final NUL included; 0 when the message has none.
   * The handle is not checked: pass an open one. */
  dword (*GetCtrlLen)(MSGH* msg);
};

/* ---- Constants ---------------------------------------------------------- */

/* The failure result of the operations that return a dword (all bits
 * set), where their entries say so. */
#define MSGBASE_FAILED 0xFFFFFFFFUL

#define AREA_HANDLE_ID 0x0201414DUL /* bytes 4D 41 01 02 */
#define MSG_HANDLE_ID 0x0302484DUL  /* bytes 4D 48 02 03 */

/* Area type flags, the type of MSGOPENAREA: the driver bit (AREA_QUIMB or
 * AREA_JAM; neither means *.MSG), and AREA_ECHO for an echomail area (a
 * *.MSG echo area keeps message 1 for the high-water mark).  A type with
 * two driver bits is refused (ERR_BAD_FILE). */
#define AREA_SDM 0x01
#define AREA_QUIMB 0x02
#define AREA_JAM 0x08
#define AREA_ECHO 0x80

/* Area open modes, the mode of MSGOPENAREA.
 * AREAMODE_EXISTING           the area must exist, else ERR_NO_ENTRY
 * AREAMODE_CREATE             made new: a *.MSG directory is made when
 *                             missing; a Quimb base's files are made
 *                             empty, even when they hold messages
 * AREAMODE_CREATE_IF_MISSING  opened when it exists, else made new
 * AREAMODE_READONLY           an existing area, its files opened for
 *                             reading only: every write, kill or mark
 *                             change fails with ERR_ACCESS.  A Quimb
 *                             base's files keep their access times too
 *                             where the reader owns them */
#define AREAMODE_EXISTING 0
#define AREAMODE_CREATE 1
#define AREAMODE_CREATE_IF_MISSING 2
#define AREAMODE_READONLY 3

/* Message open modes, the mode of OpenMsg: MSGMODE_CREATE makes a message
 * (number 0: a new one; an existing number: its replacement), the others
 * open an existing one. */
#define MSGMODE_CREATE 0
#define MSGMODE_READ 1
#define MSGMODE_WRITE 2
#define MSGMODE_READWRITE 3

/* Special message numbers for OpenMsg: the current message, the one before
 * it and the one after it (cur_msg moves there). */
#define MSGN_CURRENT 0xFFFFFFFFUL
#define MSGN_PREVIOUS 0xFFFFFFFEUL
#define MSGN_NEXT 0xFFFFFFFDUL

/* UID search types, the match of UidToMsgn. */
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

/* Error codes held in msgbaseerr; MSGERRTEXT gives them as text.
 * ERR_BAD_HANDLE     an area or message handle is null, closed or not one
 * ERR_BAD_FILE       a file of the area cannot be read, written, positioned
 *                    or made, or holds data in the wrong form
 * ERR_NO_MEMORY      an allocation failed
 * ERR_NO_DISK_SPACE  a write stored fewer bytes than asked
 * ERR_NO_ENTRY       the area, the message, or the previous or next
 *                    message does not exist
 * ERR_BAD_CHAIN      the message links of a Quimb base contradict each other
 * ERR_STILL_OPEN     CloseArea while messages of the area are open
 * ERR_LOCKED         another process held the lock for longer than a
 *                    write or kill waits for it
 * ERR_ACCESS         the system refused access to a file of the area
 *                    (permissions, or an area opened read-only)
 * ERR_UNSUPPORTED    a maintenance job or a call that does not apply to
 *                    this kind of area
 * ERR_BAD_RECORD     a native record (MSGWRITENATIVE) of another kind of
 *                    area, of a version the library does not know, or
 *                    not in the form its kind defines */
#define ERR_NONE 0
#define ERR_BAD_HANDLE 1
#define ERR_BAD_FILE 2
#define ERR_NO_MEMORY 3
#define ERR_NO_DISK_SPACE 4
#define ERR_NO_ENTRY 5
#define ERR_BAD_CHAIN 6
#define ERR_STILL_OPEN 7
#define ERR_LOCKED 8
#define ERR_ACCESS 9
#define ERR_UNSUPPORTED 10
#define ERR_BAD_RECORD 11

/* ---- Globals ------------------------------------------------------------ */

/* The code of the most recent failure (ERR_*); 0 at start.  Meaningful
 * right after a call that failed; a program may set it to ERR_NONE
 * before a call to tell a silent failure (Lock) from others. */
MSGBASE_API extern word msgbaseerr;

/* The library's copy of the start-up record given to MSGOPENAPI. */
MSGBASE_API extern struct _minf _mi;

/* ---- Entry points ------------------------------------------------------- */

/* The version of the library that runs: "MAJOR.MINOR.PATCH" (a constant
 * string, never freed) and MAJOR * 10000 + MINOR * 100 + PATCH, to be
 * compared with MSGBASE_VERSION_STRING and MSGBASE_VERSION_NUMBER.  They
 * may be called at any time, before MSGOPENAPI too. */
MSGBASE_API const char* MSGVERSION(void);
MSGBASE_API dword MSGVERSIONNUMBER(void);

/* Starts the library: copies *startup (may be null: the copy keeps what it
 * had) into _mi and sets _mi.haveshare.  Call it once before any other
 * call but the version queries.  Returns 0; it cannot fail. */
MSGBASE_API sword MSGOPENAPI(struct _minf* startup);

/* Stops the library, after every area is closed.  Returns 0. */
MSGBASE_API sword MSGCLOSEAPI(void);

/* Whether byte-range locks are in force between processes: nonzero (with
 * the low byte 0xFF) when they are, as they always are on Linux. */
MSGBASE_API word SHARELOADED(void);

/* Opens the area at path (a *.MSG directory, or a Quimb or JAM base named
 * without its extensions) with mode (AREAMODE_*) and type (AREA_* bits,
 * which choose the driver).  Nothing is locked.
 * Returns a new area handle, to be closed with its CloseArea or with
 * MSGDISCARDAREA.  Returns null with ERR_NO_ENTRY (no such area and not
 * to be made, or path null), ERR_BAD_FILE (a file that cannot be opened,
 * made or read, or a type with two driver bits), ERR_ACCESS or
 * ERR_NO_MEMORY; nothing is left allocated. */
MSGBASE_API MSG* MSGOPENAREA(const char* path, word mode, word type);

/* Whether the area of the given type exists at path (type first): 1 when
 * its directory or files exist, else 0.  Opens nothing. */
MSGBASE_API word MSGVALIDATE(word type, const char* path);

/* Handle checks: 0 when area (or msg, and its area) is an open handle,
 * else 1 with ERR_BAD_HANDLE.  A success leaves msgbaseerr alone.  A
 * handle closed earlier is caught only while its memory is not reused:
 * not using closed handles is the caller's part. */
MSGBASE_API sword InvalidMh(MSG* area);
MSGBASE_API sword InvalidMsgh(MSGH* msg);

/* Closes an area without writing anything back: no index or header
 * write-back, no high-water-mark message; a lock held is released.  For
 * read-only work (reports, dry runs), and to give up on an area whose
 * CloseArea failed.  Returns 0, and the handle is gone; -1 with
 * ERR_STILL_OPEN while message handles are open, or ERR_BAD_HANDLE. */
MSGBASE_API sword MSGDISCARDAREA(MSG* area);

/* The number of the message that holds the area's high-water-mark
 * bookkeeping rather than mail, so that tools neither judge, kill nor list
 * it: 1 in a *.MSG area whose message 1 is the mark message, 0 when no
 * message is (Quimb and JAM bases keep the mark elsewhere: always 0).  In a
 * *.MSG echo area message 1 is always the mark, whoever wrote it; in other
 * *.MSG areas message 1 is the mark when its sender is the library's own
 * mark user, or its subject is "HighWater mark" (any case) and its text is
 * empty, as other tossers write it.
 * Reads message 1 in a *.MSG area that is not an echo area; writes
 * nothing and leaves the current message where it was.  Sets ERR_NONE;
 * returns 0 with ERR_BAD_HANDLE for a bad handle, and 0 with ERR_ACCESS or
 * ERR_BAD_FILE when message 1 exists but cannot be read. */
MSGBASE_API dword MSGMARKNUMBER(MSG* area);

/* Read-only integrity check of the area at path (not open: the check opens
 * it itself): report (may be null) is called once per problem found, with
 * ctx, where it is ("index entry 12", "frame at 4660", "12.msg") and what
 * is wrong; both texts are valid during the call only.  Returns the
 * number of problems, 0 for a sound area, or -1 with ERR_NO_ENTRY,
 * ERR_BAD_FILE or ERR_NO_MEMORY when the area cannot be
 * examined.  Changes no byte and takes no lock.  A Quimb or JAM base whose
 * maintenance journal is still there (a job at work or cut short) is
 * reported with that one problem, where = the journal's path: the next
 * open or lock finishes the job. */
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
 * finishes (or, before its commit, discards) the journal.  A Quimb repair
 * keeps no journal: its .bak copies of the old files are committed first and
 * named in an undo record under the journal's name, the new base is written
 * in place, and until the record goes the next open or lock puts the old
 * base back from the copies.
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
/* The record goes on past chosen_ctx (chosen_message): a program built
 * with an older header has a shorter one, which the library reads only
 * as far as chosen_ctx when this bit is clear. */
#define MAINT_WITH_CHOSEN_MESSAGE 0x0004UL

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

/* One line of the report: kind is a MAINT_LINE_*, where is "frame at
 * 4660", "12.msg", ...; text says what was done and why.  Both texts are
 * valid during the call only. */
typedef void (*MSGMAINTREPORT)(void* ctx, int kind, const char* where, const char* text);
/* Progress: done of total steps (messages, frames or bytes). */
typedef void (*MSGMAINTPROGRESS)(void* ctx, dword done, dword total);
/* Purge: called under the lock for every message chosen, as it is
 * chosen, with the area open and number as it was before the purge.  The
 * messages come from the highest number down, and none is killed before
 * every one has been read and handed over, so number still opens the
 * message chosen. */
typedef void (*MSGPURGECHOSEN)(void* ctx, MSG* area, dword number);
/* Purge, the fuller form: what the purge's own read found of the message
 * chosen, so that a caller listing it need not read it again.  Called as
 * chosen is (after it, when both are set, with the same chosen_ctx).
 * The record and everything it points to are the library's and valid
 * during the call only: copy what is kept.  A message whose control
 * information cannot be read fails the purge before any is killed. */
typedef struct _purgemessage {
  dword number;       /* as before the purge; still opens the message */
  UMSGID uid;         /* MsgnToUid of number */
  const XMSG* header; /* as ReadMsg gives it */
  const char* ctrl;   /* the control information (the first 1 MiB of it), NUL-ended */
  dword ctrl_len;     /* the bytes of ctrl before its NUL */
  dword text_len;     /* as GetTextLen gives it */
} MSGPURGEMESSAGE;
typedef void (*MSGPURGECHOSENMESSAGE)(void* ctx, MSG* area, const MSGPURGEMESSAGE* message);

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
  /* read only with MAINT_WITH_CHOSEN_MESSAGE in flags */
  MSGPURGECHOSENMESSAGE chosen_message;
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
 * fills result (may be null).
 *
 * MSGPACKAREA      rewrites the area to hold its messages and nothing
 *                  else, giving back the room of killed ones.
 * MSGREPAIRAREA    mends what MSGCHECKAREA would report, line by line.
 * MSGPURGEAREA     kills the messages that match every filter of opts
 *                  (PURGE_*), then packs with MAINT_PACK_AFTER.
 * MSGRENUMBERAREA  numbers the messages 1 to n again, moving the
 *                  high-water mark with them. */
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

/* ---- Native records --------------------------------------------------------
 *
 * A message as its own kind of area stores it, for copies between two areas
 * of one kind that keep what the XMSG header cannot carry.  For a JAM base
 * that is the whole header record (every subfield, known or not, in its
 * order and with its hi_id; the CRCs; all attribute bits; times read, date
 * received and processed, password CRC, cost, the reserved words) and the
 * text as the .jdt holds it.
 *
 * A record is opaque to callers: a byte block that starts with four bytes
 * naming its kind and a version, and that only an area of the same kind
 * takes.  It is outside input to MSGWRITENATIVE, which checks every part
 * of it before it writes anything.
 *
 * MSGNATIVEKIND   nonzero when the area's driver offers native records;
 *                 two areas whose values are equal and nonzero exchange
 *                 them (AREA_JAM for a JAM base).  0 for the kinds without
 *                 them (*.MSG, Quimb), and 0 with ERR_BAD_HANDLE for a bad
 *                 handle; otherwise msgbaseerr is left alone.
 * MSGREADNATIVE   the record of the message open on msg (opened to read an
 *                 existing message; not one being created): a new block
 *                 from malloc, which the caller releases with free(), and
 *                 its size in *length (not null).  Null with ERR_BAD_HANDLE
 *                 (also a message being created), ERR_UNSUPPORTED (a kind
 *                 without native records), ERR_BAD_FILE (a damaged message
 *                 or a file that cannot be read) or ERR_NO_MEMORY.
 * MSGWRITENATIVE  writes the length bytes of record (the caller's; only
 *                 read) as a new message after the last of area, and
 *                 returns its number.  The area gives it its own next
 *                 number and places its text; everything else is stored as
 *                 the record has it, but for the reply links: each is
 *                 passed through map (UIDs of the record's area to UIDs of
 *                 this one; 0 for a message not copied, and every link is
 *                 dropped when map is null) and the message is put into
 *                 this area's reply chains as WriteMsg would with those
 *                 links (its first reply as its only one; later replies
 *                 join it as they are written).  Returns MSGBASE_FAILED
 *                 with ERR_UNSUPPORTED (a kind without native records),
 *                 ERR_BAD_RECORD (a record of another kind or version, or
 *                 damaged: nothing is written), ERR_ACCESS, ERR_LOCKED,
 *                 ERR_NO_DISK_SPACE, ERR_BAD_FILE or ERR_NO_MEMORY.  Lock:
 *                 as WriteMsg. */
typedef UMSGID (*MSGUIDMAP)(void* ctx, UMSGID uid);
MSGBASE_API word MSGNATIVEKIND(MSG* area);
MSGBASE_API byte* MSGREADNATIVE(MSGH* msg, dword* length);
MSGBASE_API dword MSGWRITENATIVE(MSG* area, const byte* record, dword length, MSGUIDMAP map,
                                 void* map_ctx);

/* A short English text for an error code ("out of memory"); "unknown
 * error" for a code it does not know.  Constant: never freed. */
MSGBASE_API const char* MSGERRTEXT(word code);

/* Quimb bases.  QUIMBHASH: the hash of an addressee's name (NUL-terminated)
 * that the index stores with each message.  QUIMBSETMAXMSG: the base's
 * message limit (max_msgs, 0 = none), the number of first messages that
 * trimming keeps (protect_count) and the retention setting, written with
 * the base header at close; 0xFFFFFFFF (all bits set) for any of them
 * keeps what the base has.  Does nothing for a bad handle or another
 * kind of area, and sets no error. */
MSGBASE_API dword QUIMBHASH(const byte* text);
MSGBASE_API void QUIMBSETMAXMSG(MSG* area, dword max_msgs, dword protect_count,
                                dword retention_value);

/* Control information: the kludge lines (^A lines such as MSGID, and an
 * AREA: line) held apart from the text in a buffer of entries, each a
 * 0x01 followed by the line without its end, the whole ended by a NUL.
 * None of these sets msgbaseerr.  A null text is taken as empty by
 * COPYTOCONTROLBUF and CVTCTRLTOKLUDGE; with a null argument the others
 * do nothing and return null (or 0).
 *
 * StripNasties      turns every byte below 0x20 of text into a blank;
 *                   returns text.
 * COPYTOCONTROLBUF  the kludge block at the start of text as a new buffer
 *                   (free() it), or null when out of memory; stores in
 *                   *after_kludges (may be null) where the rest of the text
 *                   starts and subtracts the block's bytes from *length
 *                   (may be null).
 * GETCTRLTOKEN      a new string (free() it) holding the first entry that
 *                   starts with token, or null when there is none.
 * CONVERTCONTROLINFO  folds INTL, FMPT and TOPT entries into the zones and
 *                   points of orig and dest and removes those it used.
 * CVTCTRLTOKLUDGE   the buffer as kludge lines for a message text, each
 *                   ended by a carriage return, as a new string (free() it),
 *                   or null when out of memory.
 * REMOVEFROMCTRL    removes every entry that starts with token, in place.
 * NUMKLUDGES        the number of 0x01 bytes, that is of entries. */
MSGBASE_API char* StripNasties(char* text);
MSGBASE_API char* COPYTOCONTROLBUF(const char* text, const char** after_kludges, word* length);
MSGBASE_API char* GETCTRLTOKEN(const char* ctrl, const char* token);
MSGBASE_API void CONVERTCONTROLINFO(char* ctrl, NETADDR* orig, NETADDR* dest);
MSGBASE_API char* CVTCTRLTOKLUDGE(const char* ctrl);
MSGBASE_API void REMOVEFROMCTRL(char* ctrl, const char* token);
MSGBASE_API word NUMKLUDGES(const char* ctrl);

/* *.MSG areas: the zone and point kludge lines (INTL, FMPT, TOPT) that
 * carry what the stored header cannot hold, given the library's default
 * zone.  write_line receives each NUL-terminated line (valid during the
 * call); a line whose marker existing_kludges (may be null) already holds
 * is left out.  Returns the total length of the lines. */
MSGBASE_API word WRITEZPINFO(const XMSG* msg, void (*write_line)(const char* line),
                             const char* existing_kludges);

/* Parses FidoNet address text zone:net/node.point into the four numbers
 * (any pointer may be null); a part the text leaves out keeps the value
 * it had.  PARSENN with allow_wildcards nonzero stores ADDR_WILDCARD for
 * a part written ALL, for all four when the text is WORLD, and for a
 * point the text leaves out.  Neither fails or sets msgbaseerr. */
MSGBASE_API void PARSE_NETNODE(const char* address_text, word* zone, word* net, word* node,
                               word* point);
MSGBASE_API void PARSENN(const char* address_text, word* zone, word* net, word* node, word* point,
                         word allow_wildcards);

#ifdef __cplusplus
}
#endif

#endif /* PURLEX_MSGBASE_H */
