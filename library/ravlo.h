/*
 * ravlo: does a file's MPEG video mark its first coded pictures with
 * repeated fields (repeat_first_field, as soft 3:2 pulldown sets it)?
 *
 * The file is read as raw bytes from its first byte: the first sequence
 * header is found wherever it stands, and the picture coding extensions that
 * follow it are examined, at most twelve of them.
 *
 * Threading: the library has one reader in static storage. Calls must not
 * overlap; a host that checks files from several threads serialises them. A
 * call made while another is running returns RAVLO_NOT_MPEG_VIDEO at once and
 * leaves the running one alone. A call whose thread is cancelled
 * (pthread_cancel, while it waits on a FIFO or a slow read) closes its file
 * and frees the reader for the next call.
 */
#ifndef RAVLO_H
#define RAVLO_H

#ifdef __cplusplus
extern "C" {
#endif

/* The C calling convention (cdecl), whatever the host's compiler default. */
#if defined(_WIN32)
#define RAVLO_CALL __cdecl
#else
#define RAVLO_CALL
#endif

/* An early picture has repeat_first_field set: soft pulldown. */
#define RAVLO_REPEATED_FIELDS 1
/* An interlaced picture comes first, none of the first twelve pictures
   decides, or the stream has no extensions (as MPEG-1 video). */
#define RAVLO_NO_REPEATED_FIELDS 0
/* The file cannot be opened, a read of it fails, it is a character device
   (a terminal, a serial line, /dev/zero, CON), it is empty, or it holds no
   sequence header; or the call overlapped a running one. */
#define RAVLO_NOT_MPEG_VIDEO (-1)

/* Checks the file at path, a NUL-terminated 8-bit string handed to the C
   library's fopen unchanged (a null path gives RAVLO_NOT_MPEG_VIDEO).
   Returns one of the three results above. Nothing is kept between calls.
   On Windows, fopen reads path in the ANSI code page; a path it cannot open
   that holds a byte above 0x7F and is valid UTF-8 is opened once more as
   UTF-8, so a host reaches names outside the ANSI code page by passing
   UTF-8. ravlo.dll exports the check by this name, undecorated, as
   ordinal 1. */
int RAVLO_CALL CheckMpegVideoFormat(const char *path);

#ifdef __cplusplus
}
#endif

#endif
