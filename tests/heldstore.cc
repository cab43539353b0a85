/* qb_heldstore: another process holding the settings store's write lock,
 * for the tests of what the programs do while the store is busy.
 *
 *   qb_heldstore FILE
 *
 * Opens the SQLite database FILE, begins a write transaction and writes in
 * it (a table of its own), then prints "held" on standard output and
 * holds the lock until its standard input ends; then it rolls the write
 * back and exits with 0. A test ends the hold by closing the pipe, or by
 * SIGKILL (the lock falls with the process). Any failure before the hold
 * prints "failed: ..." and exits with 1. Kept a program of its own (not a
 * fork of the test) so that no lock of the test's other threads is
 * inherited half-held. */
#include <sqlite3.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: qb_heldstore FILE\n");
        return 2;
    }
    sqlite3 *db = nullptr;
    const char *step = "open";
    int rc = sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK) {
        step = "begin";
        rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    }
    if (rc == SQLITE_OK) {
        step = "write";
        rc = sqlite3_exec(db,
                          "CREATE TABLE IF NOT EXISTS heldstore(x);"
                          "INSERT INTO heldstore VALUES(1)",
                          nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK) {
        printf("failed: %s: %s\n", step, db ? sqlite3_errmsg(db) : "no memory");
        sqlite3_close(db);
        return 1;
    }
    printf("held\n");
    fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return 0;
}
