// Filter rule codes: the negative answers of the black-list tests. The same numbers are the
// `filter_type` values recorded in the filter database and the resume conditions, so the store
// and the filter layers share them from here.
#pragma once

enum FilterRuleCode : int {
    FILTER_PASS = 0,
    FILTER_BAD_PATH = -1,           // path cannot be split (too long, no leading "/")
    FILTER_BLACK_CHAR = -2,         // name holds a forbidden character
    FILTER_BLACK_PREFIX = -3,       // name begins with a blocked prefix
    FILTER_BLACK_NAME = -4,         // name equals a blocked name
    FILTER_BLACK_EXT = -5,          // file extension is blocked
    FILTER_MAX_LENGTH = -6,         // name longer than the limit
    FILTER_MAX_SIZE = -8,           // file larger than the fixed limit
    FILTER_MAX_PATH = -9,           // full path longer than the limit
    FILTER_BLACK_EA = -10,          // blocked extended-attribute name
    FILTER_BLACK_DIR_PREFIX = -11,  // path is, or lies below, a blocked directory
    FILTER_SELECTIVE_EXT = -12,     // selective sync: extension rule
    FILTER_SELECTIVE_PREFIX = -13,  // selective sync: path-prefix rule
    FILTER_SELECTIVE_NAME = -14,    // selective sync: name rule
    FILTER_SELECTIVE_SIZE = -15,    // selective sync: size rule
};
