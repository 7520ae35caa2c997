-- Version 5: each employee's newest record of each status, kept as the
-- records arrive, so that "Present now" over many stations reads a few
-- rows an employee instead of every record of each station's last shift.
-- Per status, since which statuses are ins and outs is the station's
-- setting and may change.

CREATE TABLE IF NOT EXISTS newest_punches (
  station     text      NOT NULL,
  staff_no    integer   NOT NULL,
  status      integer   NOT NULL,
  log         text      NOT NULL,
  generation  integer   NOT NULL,
  byte_offset bigint    NOT NULL,
  local_time  timestamp NOT NULL,
  name        text      NOT NULL,
  bay         text      NOT NULL,
  PRIMARY KEY (station, staff_no, status)
);

-- "Newest" is the order "Present now" reads: by time, then log,
-- generation and offset.
CREATE OR REPLACE FUNCTION kadrun_keep_newest_punches() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, public, pg_temp AS $$
BEGIN
  INSERT INTO newest_punches AS p (station, staff_no, status, log, generation, byte_offset, local_time, name, bay)
  SELECT DISTINCT ON (n.station, n.staff_no, n.status) n.station, n.staff_no, n.status, n.log, n.generation,
         n.byte_offset, n.local_time, n.name, n.bay
    FROM added n
   ORDER BY n.station, n.staff_no, n.status, n.local_time DESC, n.log DESC, n.generation DESC, n.byte_offset DESC
  ON CONFLICT (station, staff_no, status) DO UPDATE
     SET log = excluded.log, generation = excluded.generation, byte_offset = excluded.byte_offset,
         local_time = excluded.local_time, name = excluded.name, bay = excluded.bay
   WHERE (excluded.local_time, excluded.log, excluded.generation, excluded.byte_offset)
         > (p.local_time, p.log, p.generation, p.byte_offset);
  RETURN NULL;
END
$$;
REVOKE ALL ON FUNCTION kadrun_keep_newest_punches() FROM PUBLIC;

-- Once a statement, over the rows it added (rows moved between
-- partitions are in the table already).
DROP TRIGGER IF EXISTS keep_newest_punches ON events;
CREATE TRIGGER keep_newest_punches AFTER INSERT ON events REFERENCING NEW TABLE AS added
  FOR EACH STATEMENT EXECUTE FUNCTION kadrun_keep_newest_punches();

-- The records already there.
INSERT INTO newest_punches (station, staff_no, status, log, generation, byte_offset, local_time, name, bay)
SELECT DISTINCT ON (e.station, e.staff_no, e.status) e.station, e.staff_no, e.status, e.log, e.generation,
       e.byte_offset, e.local_time, e.name, e.bay
  FROM events e
 ORDER BY e.station, e.staff_no, e.status, e.local_time DESC, e.log DESC, e.generation DESC, e.byte_offset DESC
ON CONFLICT DO NOTHING;

REVOKE ALL ON newest_punches FROM PUBLIC;
GRANT SELECT ON newest_punches TO kadrun_web;
