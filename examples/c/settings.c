/* Backs up every settings group of a controller to a file, or restores them
 * from one and saves them in the controller's store.
 * usage: settings PORT backup FILE | settings PORT restore FILE
 *
 * The file is a small JSON object of this example's own, one group per line,
 * each an array of its values in the order of the header's fields:
 *   {
 *     "move_settings": [1000, 200, 200],
 *     ...
 *   }
 * The C, C++ and Python examples read each other's files. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <dcaxis.h>

/* Every group as an array of int32_t: the records are plain runs of them. */
#define RECORD(name, type)                                                                         \
    static int32_t read_##name(int32_t d, int32_t* v) {                                            \
        type r;                                                                                    \
        int32_t result = get_##name(d, &r);                                                        \
        memcpy(v, &r, sizeof r);                                                                   \
        return result;                                                                             \
    }                                                                                              \
    static int32_t write_##name(int32_t d, const int32_t* v) {                                     \
        type r;                                                                                    \
        memcpy(&r, v, sizeof r);                                                                   \
        return set_##name(d, &r);                                                                  \
    }
/* Copies ten groups of controller settings between the device and a text file. Each group is
   handled as an array of int32_t behind a read and a write function of one shared signature, so
   backup and restore are plain loops over the groups table. backup reads all groups and then
   writes the file; restore parses and checks all groups, then writes them to the device and saves.
   Adding a group takes a read and write pair plus a table entry, whose place sets its order in the
   file. */
RECORD(calibration_coeffs, calibration_coeffs_t)
RECORD(engine_settings, engine_settings_t)
RECORD(pid_settings, pid_settings_t)
RECORD(sync_settings, sync_settings_t)

static int32_t read_pwm_freq(int32_t d, int32_t* v) { return get_pwm_freq(d, &v[0]); }
static int32_t write_pwm_freq(int32_t d, const int32_t* v) { return set_pwm_freq(d, v[0]); }
/* The index given to each argument is that value's place in the file's array, so reordering them
   here would misread existing backups. */
static int32_t read_feedback_settings(int32_t d, int32_t* v) { return get_feedback_settings(d, &v[0], &v[1]); }
static int32_t write_feedback_settings(int32_t d, const int32_t* v) { return set_feedback_settings(d, v[0], v[1]); }
static int32_t read_move_settings(int32_t d, int32_t* v) { return get_move_settings(d, &v[0], &v[1], &v[2]); }
static int32_t write_move_settings(int32_t d, const int32_t* v) { return set_move_settings(d, v[0], v[1], v[2]); }
static int32_t read_secure_settings(int32_t d, int32_t* v) { return get_secure_settings(d, &v[0], &v[1], &v[2]); }
static int32_t write_secure_settings(int32_t d, const int32_t* v) { return set_secure_settings(d, v[0], v[1], v[2]); }
static int32_t read_edges_settings(int32_t d, int32_t* v) { return get_edges_settings(d, &v[0], &v[1], &v[2], &v[3]); }
static int32_t write_edges_settings(int32_t d, const int32_t* v) { return set_edges_settings(d, v[0], v[1], v[2], v[3]); }
/* Written by hand because the setter takes four separate values while the getter fills a record;
   the copy relies on the record's fields having the same order as those arguments. */
static int32_t read_home_settings(int32_t d, int32_t* v) {
    home_settings_t r;
    int32_t result = get_home_settings(d, &r);
    memcpy(v, &r, sizeof r);
    return result;
}
static int32_t write_home_settings(int32_t d, const int32_t* v) { return set_home_settings(d, v[0], v[1], v[2], v[3]); }

/* One row per group. count must equal the number of values its read function stores and its write
   function takes, since it also drives printing and parsing. */
static const struct group {
    const char* name;
    int count;
    int32_t (*read)(int32_t, int32_t*);
    int32_t (*write)(int32_t, const int32_t*);
} groups[] = {
#define GROUP(name, count) {#name, count, read_##name, write_##name}
    GROUP(calibration_coeffs, 12), GROUP(pwm_freq, 1),      GROUP(feedback_settings, 2),
    GROUP(move_settings, 3),       GROUP(engine_settings, 7), GROUP(secure_settings, 3),
    GROUP(edges_settings, 4),      GROUP(pid_settings, 21),  GROUP(sync_settings, 6),
    GROUP(home_settings, 4),
};
/* An enum constant, because C does not accept a const int as a constant expression and the arrays
   below are sized with it. */
enum { group_count = sizeof groups / sizeof groups[0] };

/* Reads all groups into memory before opening the file, so a device that fails midway leaves an
   earlier backup untouched. Returns 2 for a device failure and 1 for a file failure. */
static int backup(int32_t device, const char* path) {
    /* 21 is the largest count in the table, that of pid_settings; a bigger group needs wider rows
       here and in restore. */
    int32_t values[group_count][21];
    for (int g = 0; g < group_count; ++g) {
        int32_t result = groups[g].read(device, values[g]);
        if (result != DCAXIS_OK) {
            fprintf(stderr, "reading %s failed: %d\n", groups[g].name, (int)result);
            return 2;
        }
    }
    FILE* file = fopen(path, "w");
    if (!file) {
        perror(path);
        return 1;
    }
    fprintf(file, "{\n");
    for (int g = 0; g < group_count; ++g) {
        fprintf(file, "  \"%s\": [", groups[g].name);
        for (int i = 0; i < groups[g].count; ++i) fprintf(file, "%s%d", i ? ", " : "", (int)values[g][i]);
        fprintf(file, "]%s\n", g + 1 < group_count ? "," : "");
    }
    fprintf(file, "}\n");
    /* Output is buffered, so a full disk may show up only when closing flushes it; success is
       reported after this check. */
    if (fclose(file) != 0) {
        perror(path);
        return 1;
    }
    printf("backed up %d groups to %s\n", group_count, path);
    return 0;
}

/* Finds "name": [v, v, ...] in the text; 0 when the group is missing or has another number of values. */
static int parse_group(const char* text, const struct group* group, int32_t* values) {
    /* The quotes belong to the search key, so a name cannot match as the tail or head of a longer
       one. */
    char key[64];
    snprintf(key, sizeof key, "\"%s\"", group->name);
    const char* at = strstr(text, key);
    if (!at || !(at = strchr(at + strlen(key), '['))) return 0;
    ++at;
    for (int i = 0; i < group->count; ++i) {
        char* end;
        /* For "[1000, 200, 200]" the first pass reads 1000, steps over the comma and leaves the
           next at " 200", whose leading space strtol skips. */
        values[i] = (int32_t)strtol(at, &end, 10);
        if (end == at) return 0;
        at = end + strspn(end, " \t\r\n");
        /* A comma must follow each value but the last, and a bracket the last. With count 3, "[1,
           2]" fails at the second value and "[1, 2, 3, 4]" at the third. */
        if (*at != (i + 1 < group->count ? ',' : ']')) return 0;
        ++at;
    }
    return 1;
}

/* Parses the whole file before the first write, so a missing or malformed group changes nothing on
   the device. Returns 1 for a file problem and 2 for a device failure. */
static int restore(int32_t device, const char* path) {
    static char text[1 << 16];
    FILE* file = fopen(path, "r");
    if (!file) {
        perror(path);
        return 1;
    }
    /* Reading one byte less than the array holds leaves room for the terminator that strstr and
       strchr depend on. */
    text[fread(text, 1, sizeof text - 1, file)] = '\0';
    fclose(file);
    int32_t values[group_count][21];
    for (int g = 0; g < group_count; ++g) {
        if (!parse_group(text, &groups[g], values[g])) {
            fprintf(stderr, "%s: no group %s of %d values\n", path, groups[g].name, groups[g].count);
            return 1;
        }
    }
    /* A failed write returns before the save command, so the groups already sent are not saved by
       this run. */
    for (int g = 0; g < group_count; ++g) {
        int32_t result = groups[g].write(device, values[g]);
        if (result != DCAXIS_OK) {
            fprintf(stderr, "writing %s failed: %d\n", groups[g].name, (int)result);
            return 2;
        }
    }
    if (command_save_settings(device) != DCAXIS_OK) {
        fprintf(stderr, "saving failed\n");
        return 2;
    }
    printf("restored %d groups from %s and saved them\n", group_count, path);
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 4 || (strcmp(argv[2], "backup") != 0 && strcmp(argv[2], "restore") != 0)) {
        fprintf(stderr, "usage: settings PORT backup|restore FILE\n");
        return 1;
    }
    int32_t device = open_device(argv[1]);
    if (device == DCAXIS_NO_DEVICE) {
        fprintf(stderr, "cannot open %s\n", argv[1]);
        return 2;
    }
    /* Both functions return the exit code rather than exiting, so the device is closed on either
       path. */
    int code = strcmp(argv[2], "backup") == 0 ? backup(device, argv[3]) : restore(device, argv[3]);
    close_device(device);
    return code;
}
