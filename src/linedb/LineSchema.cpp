#include "linedb/LineSchema.h"

namespace qmv::linedb {

// docs/line-database.md shows this text; a test keeps the two the same.
const char* const kLineSchemaSql = R"sql(CREATE TABLE line_schema(version integer NOT NULL);
INSERT INTO line_schema(version) VALUES (2);

CREATE TABLE tests(
    id bigserial PRIMARY KEY,
    record_id text NOT NULL UNIQUE,
    station_id text NOT NULL,
    operator_id text NOT NULL,
    position integer NOT NULL,
    topology_key bigint NOT NULL,
    vid integer,
    pid integer,
    firmware integer,
    mode integer NOT NULL,
    barcode text NOT NULL,
    start_ms bigint NOT NULL,
    end_ms bigint NOT NULL,
    result_code integer NOT NULL,
    result_text text NOT NULL,
    verdict text NOT NULL CHECK (verdict IN ('pass', 'fail', 'cancel')),
    detail_log text NOT NULL,
    received_at timestamptz NOT NULL DEFAULT now());
CREATE INDEX tests_end_ms ON tests(end_ms);
CREATE INDEX tests_start_ms ON tests(start_ms, id);
CREATE INDEX tests_station_id ON tests(station_id);
CREATE INDEX tests_station_end ON tests(station_id, end_ms);
CREATE INDEX tests_received_at ON tests(received_at);

CREATE TABLE serials(
    record_id text NOT NULL REFERENCES tests(record_id) ON DELETE CASCADE,
    seq integer NOT NULL,
    kind text NOT NULL CHECK (kind IN ('flash', 'eeprom', 'sector')),
    value text NOT NULL,
    PRIMARY KEY (record_id, seq));
CREATE INDEX serials_value ON serials(kind, value);

CREATE TABLE steps(
    record_id text NOT NULL REFERENCES tests(record_id) ON DELETE CASCADE,
    seq integer NOT NULL,
    text_id bigint NOT NULL,
    result integer NOT NULL,
    duration_ms bigint NOT NULL,
    PRIMARY KEY (record_id, seq));

CREATE TABLE cards(
    record_id text NOT NULL REFERENCES tests(record_id) ON DELETE CASCADE,
    seq integer NOT NULL,
    kind integer NOT NULL,
    write_kbs integer,
    read_kbs integer,
    PRIMARY KEY (record_id, seq));

CREATE TABLE serial_streams(
    kind text NOT NULL CHECK (kind IN ('flash', 'eeprom', 'sector')),
    prefix text NOT NULL,
    digits integer NOT NULL CHECK (digits BETWEEN 1 AND 18),
    radix integer NOT NULL CHECK (radix IN (10, 16)),
    next_value bigint NOT NULL CHECK (next_value >= 0),
    updated_by text NOT NULL,
    updated_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (kind, prefix, digits, radix));

CREATE TABLE serial_leases(
    id bigserial PRIMARY KEY,
    kind text NOT NULL,
    prefix text NOT NULL,
    digits integer NOT NULL,
    radix integer NOT NULL,
    first_value bigint NOT NULL,
    end_value bigint NOT NULL CHECK (end_value > first_value),
    station_id text NOT NULL,
    leased_at timestamptz NOT NULL DEFAULT now(),
    FOREIGN KEY (kind, prefix, digits, radix) REFERENCES serial_streams);
CREATE INDEX serial_leases_stream ON serial_leases(kind, prefix, digits, radix, end_value);
)sql";

// Version 1 to 2: what the line's dashboard asks quickly, each station's
// last test and the tests that arrived since a moment. Only indexes: a
// station writes both versions alike.
const char* const kLineSchemaMigrationTo2[] = {
    "CREATE INDEX IF NOT EXISTS tests_station_end ON tests(station_id, end_ms)",
    "CREATE INDEX IF NOT EXISTS tests_received_at ON tests(received_at)",
    "UPDATE line_schema SET version = 2",
    nullptr,
};

}  // namespace qmv::linedb
