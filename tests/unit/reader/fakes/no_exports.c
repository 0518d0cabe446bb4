/*
 * A shared library named like the reader library that is not one: it loads,
 * and has none of the reader's exports (another product's library, or a
 * wrong file copied into place).
 */
int fake_unrelated_export(int value) {
    return value + 1;
}
