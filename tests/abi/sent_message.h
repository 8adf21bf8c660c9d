/* The message that the layout consumers send themselves, and the check of what their handler
 * reads: every field of LogMessage, the closing null value and 0 length included. */
#ifndef SENT_MESSAGE_H
#define SENT_MESSAGE_H

#include <stddef.h>

#include "quorlin.h"

#define SENT_NAME "layout.check"
#define SENT_COUNT 3
static const char* const sentValues[SENT_COUNT] = {"level=info", "", "x\0yz"};
static const int32_t sentLengths[SENT_COUNT] = {10, 0, 4};

static int sameBytes(const char* a, const char* b, int32_t length) {
    int32_t i;
    for (i = 0; i < length; ++i) {
        if (a[i] != b[i]) return 0;
    }
    return 1;
}

/* The first field that does not hold what was sent, or null. */
static const char* wrongField(const LogMessage* message) {
    int32_t i;
    if (message->name == NULL || !sameBytes(message->name, SENT_NAME, sizeof(SENT_NAME))) {
        return "name";
    }
    if (message->valueCount != SENT_COUNT) return "valueCount";
    if (message->values == NULL || message->valueLengths == NULL) return "values";
    for (i = 0; i < SENT_COUNT; ++i) {
        if (message->valueLengths[i] != sentLengths[i]) return "valueLengths";
        if (message->values[i] == NULL) return "values";
        if (!sameBytes(message->values[i], sentValues[i], sentLengths[i])) return "values";
        if (message->values[i][sentLengths[i]] != '\0') return "values (their zero bytes)";
    }
    if (message->values[SENT_COUNT] != NULL) return "values (the closing null)";
    if (message->valueLengths[SENT_COUNT] != 0) return "valueLengths (the closing 0)";
    return NULL;
}

/* Writes the answer: "ok", or the name of the field read wrong. */
static int32_t QUORLIN_CALL answerWithWrongField(LogMessage* message, char* reply,
                                                 int32_t* replyLength) {
    const char* wrong = wrongField(message);
    const char* text = wrong == NULL ? "ok" : wrong;
    int32_t length = 0;
    while (text[length] != '\0') {
        reply[length] = text[length];
        ++length;
    }
    *replyLength = length;
    return 0;
}

#endif /* SENT_MESSAGE_H */
