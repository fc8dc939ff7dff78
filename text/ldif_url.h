// The values that today's LDIF gives as "type:< URL": only a file:// URL of
// a regular file below the input file's own directory is read. The file is
// opened from that directory with no way out of it (neither ".." nor a link
// leads out), without waiting on a FIFO and without opening a device.
#pragma once

#include <string>

enum { LDIF_URL_VALUE_MAX = 1 << 30 };  // bytes of one value: base64 of it fits an int

// The directory values are read from, opened on first use.
typedef struct LdifUrlBase {
    int dir_fd;               // -1 until opened
    std::string real;         // the directory's path with no link in it
} LdifUrlBase;

/* API */
// An unopened base.
void ldif_url_base_init(LdifUrlBase *base);
// Closes the directory of the base (nothing when it was not opened).
void ldif_url_base_close(LdifUrlBase *base);
// Reads the bytes of the file that `url` names into *bytes; `input` is the
// input file's path, whose directory the file must lie below (null or "-":
// standard input, which has none). 0, or -1 with the reason in *why. A
// file seen before must still be the same file, size and modification time.
int ldif_url_read(LdifUrlBase *base, const char *input, const std::string &url,
                  std::string *bytes, std::string *why);
