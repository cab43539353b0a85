/*
 * Maps each negative brerr_e code to a fixed English text, with one shared text for every success
 * value and one for every code without a text.
 */
#include "core/voobj.h"

const char *brstrerror(int code)
{
    // Zero and positive counts are both successes, so any value from 0 up answers "No Error".
    if (code >= 0)
        return "No Error";
    switch (code) {
    case -1: return "Unspecified Error";
    case -2: return "Try Again";
    case -3: return "No Entry";
    case -4: return "Not Implemented";
    case -5: return "Bad State";
    case -6: return "Invalid Argument";
    case -7: return "Out Of Range";
    case -8: return "I/O Error";
    case -9: return "Key or Service Busy";
    case -10: return "No Connection";
    case -11: return "Timed Out";
    case -12: return "No Space";
    case -13: return "Too Few";
    case -14: return "Too Many";
    case -15: return "Fault";
    case -16: return "Unsupported";
    case -17: return "Not Authorized";
    case -18: return "Operation Canceled";
    case -19: return "Not enough memory";
    case -20: return "No Such File";
    case -21: return "Interrupted";
    case -22: return "Inprogress";
    case -23: return "Exists";
    case -24: return "EOF";
    case -25: return "Already Handled";
    case -26: return "Expired";
    case -27: return "Read-only";
    case -32: return "Skipped";
    case -34: return "Not Empty";
    case -35: return "Connection Reset";
    case -36: return "Connection Aborted";
    case -37: return "Changed While Read";
    case -38: return "Certificate Not Trusted";
    // Reached by -28 to -31, -33, anything below -38, and any other negative value without a case
    // above.
    default: return "Unknown Error";
    }
}
