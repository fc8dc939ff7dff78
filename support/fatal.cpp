// Fatal exits and their one-line reason on standard error. The reason is
// formatted into a bounded buffer, as a trace message is; a noted reason
// waits in a process-wide buffer until the exit that reports it.
#include "support/fatal.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "support/trace.h"

const char *fatal_program = "dbforge";

// The reason noted last; `noted_complete` says whether it ended a line, so
// that the next note starts a new one.
static char noted[FATAL_REASON_SIZE];
static int noted_complete = 1;

static void put_reason_line(const char *text)
{
    while (*text == ' ' || *text == '\t')
        text++;
    size_t n = strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r'))
        n--;
    char line[FATAL_REASON_SIZE];
    memcpy(line, text, n);
    line[n] = '\0';
    for (char *p = line; *p != '\0'; p++)
        if (*p == '\n' || *p == '\r')
            *p = ' ';
    // Output written so far comes before the reason on a shared terminal.
    fflush(stdout);
    fprintf(stderr, "%s: %s\n", fatal_program, line);
}

static void format_text(char *text, const char *format, va_list args)
{
    if (vsnprintf(text, FATAL_REASON_SIZE, format, args) < 0)
        text[0] = '\0';
}

void fatal_exit(const char *format, ...)
{
    char text[FATAL_REASON_SIZE];
    va_list args;
    va_start(args, format);
    format_text(text, format, args);
    va_end(args);
    put_reason_line(text);
    exit(1);
}

static void note_text(const char *text)
{
    size_t used = noted_complete ? 0 : strlen(noted);
    snprintf(noted + used, sizeof noted - used, "%s", text);
    size_t n = strlen(text);
    noted_complete = n > 0 && text[n - 1] == '\n';
}

void fatal_note(const char *format, ...)
{
    char text[FATAL_REASON_SIZE];
    va_list args;
    va_start(args, format);
    format_text(text, format, args);
    va_end(args);
    note_text(text);
}

void trace_reason(const char *format, ...)
{
    char text[FATAL_REASON_SIZE];
    va_list args;
    va_start(args, format);
    format_text(text, format, args);
    va_end(args);
    trace_error("%s", text);
    note_text(text);
}

void fatal_exit_noted(const char *otherwise)
{
    put_reason_line(noted[0] != '\0' ? noted : otherwise);
    exit(1);
}

void trace_fatal(const char *format, ...)
{
    char text[FATAL_REASON_SIZE];
    va_list args;
    va_start(args, format);
    format_text(text, format, args);
    va_end(args);
    trace_error("%s", text);
    put_reason_line(text);
    exit(1);
}
