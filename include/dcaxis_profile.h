/*
 * dcaxis profiles: an axis described once.
 *
 * Which of the controller's fields is the position, what unit a person
 * speaks in, how many position counts make one unit, the soft limits and
 * when a move counts as done belong to a site, not to the controller. A
 * profile is a TOML file that says so:
 *
 *     [axis]
 *     name = "slit-x"
 *     serial = 1234            # optional: the controller this describes
 *     unit = "mm"
 *     counts_per_unit = 2000   # negative turns the direction round
 *     offset = 0.0             # the user position at count 0
 *     limits = [-10.0, 50.0]   # a target outside is refused before anything is sent
 *     tolerance = 0.001        # in units: how near the target counts as arrived
 *     settle_time = 0.05       # seconds the axis must stand still before a move is done
 *
 *     [fields]
 *     position = "status.status3"
 *     speed = "status.status4"
 *     moving = "status.status1"
 *     velocity = "move.setting1"
 *     acceleration = "move.setting2"
 *     deceleration = "move.setting3"
 *
 * Every key is optional; what a file leaves out is what a program assumes
 * without a profile (the fields above, one count per unit, no unit, no
 * limits, arrived exactly at the target, no settle time). This library reads
 * profiles and holds the rules that use them (units to counts and back,
 * limits, the arrived test, where a profile is found), so that the tool,
 * the panel, the Python package and the TANGO server agree.
 *
 * Conventions: a dcaxis_profile is read only once made and may be shared by
 * threads. Texts it returns live as long as the profile. Nothing throws and
 * nothing is written anywhere. It stands on the core (dcaxis_core.h) only
 * for its record tables, against which every field is checked.
 */
#ifndef DCAXIS_PROFILE_H
#define DCAXIS_PROFILE_H

#include <stddef.h>
#include <stdint.h>

#include "dcaxis_core.h"

#ifndef DCAXIS_PROFILE_EXPORT
#define DCAXIS_PROFILE_EXPORT
#endif
#define DCAXIS_PROFILE_API DCAXIS_PROFILE_EXPORT

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dcaxis_profile dcaxis_profile;

/** One thing wrong with a profile. */
typedef struct dcaxis_profile_fault {
    const char* file;    /**< the file's path, or the name given to dcaxis_profile_parse */
    uint32_t line;       /**< 1-based; 0 where no line applies (a file that cannot be read) */
    uint32_t column;     /**< 1-based; 0 where none applies */
    const char* key;     /**< "axis.limits", "fields.position"; "" for a fault of the whole file */
    const char* reason;  /**< "the limits are reversed: -10 is above -20" */
    const char* text;    /**< all of it in one line: "FILE:LINE: KEY: REASON" */
} dcaxis_profile_fault;

/** Where a profile came from. */
typedef enum dcaxis_profile_origin {
    DCAXIS_PROFILE_DEFAULTS = 0,     /**< no file: what a program assumes without one */
    DCAXIS_PROFILE_GIVEN = 1,        /**< the path the program was given (--profile, profile=) */
    DCAXIS_PROFILE_ENVIRONMENT = 2,  /**< the path in DCAXIS_PROFILE */
    DCAXIS_PROFILE_FOUND = 3,        /**< the search folders' first file with the controller's serial */
    DCAXIS_PROFILE_PARSED = 4        /**< text given to dcaxis_profile_parse */
} dcaxis_profile_origin;

/** What a field of the controller's records means. */
typedef enum dcaxis_profile_meaning {
    DCAXIS_MEANING_POSITION = 0,      /**< a status field: where the axis is, in counts */
    DCAXIS_MEANING_SPEED = 1,         /**< a status field */
    DCAXIS_MEANING_MOVING = 2,        /**< a status field, non-zero while the axis moves */
    DCAXIS_MEANING_VELOCITY = 3,      /**< a settings field: the speed of a move */
    DCAXIS_MEANING_ACCELERATION = 4,  /**< a settings field */
    DCAXIS_MEANING_DECELERATION = 5   /**< a settings field */
} dcaxis_profile_meaning;
#define DCAXIS_MEANING_COUNT 6

/** The key of a meaning in [fields] ("position", ...), or null outside the enum. */
DCAXIS_PROFILE_API const char* dcaxis_profile_meaning_name(dcaxis_profile_meaning meaning);

/**
 * Reads the profile at `path`. Never null but where memory runs out: a
 * profile that cannot be used (a missing file, a syntax error, an unknown
 * key or field, a zero scale, reversed limits, limits beyond what 32-bit
 * counts reach...) carries every fault found (dcaxis_profile_fault_count);
 * the conversions of such a profile refuse everything.
 */
DCAXIS_PROFILE_API dcaxis_profile* dcaxis_profile_read(const char* path);
/** The same for `length` bytes of TOML text; `name` stands for the file in faults. */
DCAXIS_PROFILE_API dcaxis_profile* dcaxis_profile_parse(const char* text, size_t length, const char* name);
/** What a program assumes without a profile. */
DCAXIS_PROFILE_API dcaxis_profile* dcaxis_profile_defaults(void);

/** Reads the controller's serial number for dcaxis_profile_choose: 0 when done, non-zero when it failed. */
typedef int32_t (*dcaxis_profile_serial_fn)(void* context, uint32_t* serial);

/**
 * The profile in force for one controller, by the one rule every front end
 * follows: the file at `path` when it is neither null nor empty; else the
 * file that the environment variable DCAXIS_PROFILE names; else the first
 * file (in name order, *.toml) of $XDG_CONFIG_HOME/dcaxis/profiles (or
 * ~/.config/dcaxis/profiles, or %APPDATA%\dcaxis\profiles), then of
 * /etc/dcaxis/profiles, whose `serial` is the controller's; else the
 * defaults. `read_serial` is called only when such a folder holds a file,
 * so that a site without profiles costs no exchange; it may be null where
 * no controller is open (the search then finds nothing). A file in those
 * folders that is not TOML at all cannot say which controller it describes:
 * it ends the search and is returned with its faults, rather than a
 * controller being driven in counts that someone described in units.
 * @return null only when `read_serial` failed (its failure is the caller's
 *         to report) or memory ran out.
 */
DCAXIS_PROFILE_API dcaxis_profile* dcaxis_profile_choose(const char* path, dcaxis_profile_serial_fn read_serial,
                                                         void* context);

DCAXIS_PROFILE_API void dcaxis_profile_free(dcaxis_profile* profile);

/** How many faults the profile has: 0 for one that can be used. */
DCAXIS_PROFILE_API uint32_t dcaxis_profile_fault_count(const dcaxis_profile* profile);
/** The fault at `index` (in the file's order), or null past the last. */
DCAXIS_PROFILE_API const dcaxis_profile_fault* dcaxis_profile_fault_at(const dcaxis_profile* profile, uint32_t index);

DCAXIS_PROFILE_API dcaxis_profile_origin dcaxis_profile_origin_of(const dcaxis_profile* profile);
/** The file's path; "" for the defaults. */
DCAXIS_PROFILE_API const char* dcaxis_profile_source(const dcaxis_profile* profile);
/** axis.name; "" when not given. */
DCAXIS_PROFILE_API const char* dcaxis_profile_name(const dcaxis_profile* profile);
/** axis.unit; "" when not given: positions are then counts. */
DCAXIS_PROFILE_API const char* dcaxis_profile_unit(const dcaxis_profile* profile);
/** 1 and *serial set when the profile names its controller, else 0. */
DCAXIS_PROFILE_API int32_t dcaxis_profile_serial(const dcaxis_profile* profile, uint32_t* serial);
DCAXIS_PROFILE_API double dcaxis_profile_counts_per_unit(const dcaxis_profile* profile);
DCAXIS_PROFILE_API double dcaxis_profile_offset(const dcaxis_profile* profile);
/** 1 and both ends (in units, low below high) when the profile has limits, else 0. */
DCAXIS_PROFILE_API int32_t dcaxis_profile_limits(const dcaxis_profile* profile, double* low, double* high);
/** In units. */
DCAXIS_PROFILE_API double dcaxis_profile_tolerance(const dcaxis_profile* profile);
/** In seconds. */
DCAXIS_PROFILE_API double dcaxis_profile_settle_time(const dcaxis_profile* profile);
/** The decimals that show one count in the unit (0 for one count per unit or more): for formats. */
DCAXIS_PROFILE_API uint32_t dcaxis_profile_decimals(const dcaxis_profile* profile);

/**
 * The record field that has `meaning`: its group and its index among the
 * group's values in the core's table (dcaxis_group_describe). Returns 0 for
 * a meaning outside the enum or a profile with faults, else 1.
 */
DCAXIS_PROFILE_API int32_t dcaxis_profile_field(const dcaxis_profile* profile, dcaxis_profile_meaning meaning,
                                                dcaxis_group* group, uint32_t* value_index);

/** The profile as a TOML text with every value in force, defaults included. */
DCAXIS_PROFILE_API const char* dcaxis_profile_text(const dcaxis_profile* profile);

/* ---- the rules -------------------------------------------------------------------------------- */

/** Whether a target could be used. */
typedef enum dcaxis_profile_check {
    DCAXIS_TARGET_OK = 0,
    DCAXIS_TARGET_NOT_A_NUMBER = 1,     /**< NaN or infinite */
    DCAXIS_TARGET_BEYOND_LIMITS = 2,    /**< outside the profile's limits */
    DCAXIS_TARGET_BEYOND_COUNTS = 3,    /**< more counts than a signed 32-bit position holds */
    DCAXIS_TARGET_UNUSABLE_PROFILE = 4  /**< the profile has faults */
} dcaxis_profile_check;

/** A position in counts, in the profile's unit: counts / counts_per_unit + offset. */
DCAXIS_PROFILE_API double dcaxis_profile_units(const dcaxis_profile* profile, int32_t counts);

/**
 * The counts of a target position given in the unit: (units - offset) *
 * counts_per_unit, rounded to the nearest whole count (halves away from
 * zero). A target outside the limits is refused; one inside whose nearest
 * count lies (by less than half a count) beyond a limit that falls between
 * two counts takes the last count inside.
 * @param reason   null, or `reason_size` bytes for why a target was refused
 *                 ("60 mm is outside the limits -10 to 50 mm"), zero-terminated
 * @return DCAXIS_TARGET_OK and *counts set, or why not (*counts untouched).
 */
DCAXIS_PROFILE_API dcaxis_profile_check dcaxis_profile_target(const dcaxis_profile* profile, double units,
                                                              int32_t* counts, char* reason, size_t reason_size);

/**
 * The counts of a move by `offset` units from `from_counts`: the offset
 * rounded to whole counts (*offset_counts, what "movr" takes), and where the
 * axis ends (*target_counts), which is checked as dcaxis_profile_target
 * checks a target.
 */
DCAXIS_PROFILE_API dcaxis_profile_check dcaxis_profile_relative_target(const dcaxis_profile* profile,
                                                                       int32_t from_counts, double offset,
                                                                       int32_t* offset_counts, int32_t* target_counts,
                                                                       char* reason, size_t reason_size);

/** What dcaxis_profile_arrived keeps between two readings; zero it before a move's first. */
typedef struct dcaxis_profile_arrival {
    int32_t still;          /**< the last reading stood within the tolerance, not moving */
    int32_t last_position;  /**< that reading's position */
    double still_since;     /**< when the standing began, on the caller's clock (seconds) */
} dcaxis_profile_arrival;

/**
 * The arrived test, fed every reading of a move in turn: returns 1 once the
 * position has been within the tolerance of the target, with `moving` 0 and
 * the position unchanged, for settle_time seconds (`now` on a steady clock
 * in seconds); 0 until then. A reading outside the tolerance, moving, or at
 * another position than the one before starts the settle time again. With
 * no settle time the first reading within the tolerance and not moving
 * arrives. A profile with faults never arrives.
 */
DCAXIS_PROFILE_API int32_t dcaxis_profile_arrived(const dcaxis_profile* profile, dcaxis_profile_arrival* state,
                                                  int32_t target_counts, int32_t position_counts, int32_t moving,
                                                  double now);

#ifdef __cplusplus
}
#endif

#endif /* DCAXIS_PROFILE_H */
