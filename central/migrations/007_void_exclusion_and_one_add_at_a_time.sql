-- Version 7: the effective events leave out a voided record by its whole
-- row key, and two corrections of one station are checked one at a time.
--
-- The records of a read come ordered by an index that leads with the
-- station; given only the station, log, generation and offset to match,
-- the planner merged the records with the station's voids on the station
-- alone and compared the other columns of every pair (a station-month of
-- 12,850 records against its 63 voids: 800,000 comparisons, six times the
-- read without corrections).  A void also holds the voided record's staff
-- number and time, both copied from the record when the void is stored and
-- never changed (records and corrections are append-only): matched on
-- them too, the records and the voids meet in the order of either index of
-- the records by station, and a void matches the one record whose time it
-- names, as `voided_events` already did.
CREATE INDEX IF NOT EXISTS corrections_voided_by_time
  ON corrections (station, staff_no, voided_time, voided_log, voided_generation, voided_offset) WHERE kind = 'void';

CREATE OR REPLACE FUNCTION effective_events(p_stations text[], p_from date, p_to date, p_staff integer[])
RETURNS TABLE (station text, log text, generation integer, byte_offset bigint, staff_no integer, name text,
               bay text, status integer, local_time timestamp, received_at timestamptz, correction bigint,
               corrected_by text, reason text)
LANGUAGE sql STABLE PARALLEL SAFE AS $$
  SELECT e.station, e.log, e.generation, e.byte_offset, e.staff_no, e.name, e.bay, e.status, e.local_time,
         e.received_at, NULL::bigint, NULL::text, NULL::text
    FROM public.events e
   WHERE (cardinality(p_stations) = 0 OR e.station = ANY (p_stations))
     AND (p_from IS NULL OR e.local_time >= p_from::timestamp)
     AND (p_to IS NULL OR e.local_time < (p_to + 1)::timestamp)
     AND (cardinality(p_staff) = 0 OR e.staff_no = ANY (p_staff))
     -- The selection again on the voids, so that only those of the
     -- stations and days asked for are read.
     AND NOT EXISTS (SELECT 1 FROM public.standing_corrections v
                      WHERE v.kind = 'void' AND v.station = e.station AND v.staff_no = e.staff_no
                        AND v.voided_time = e.local_time AND v.voided_log = e.log
                        AND v.voided_generation = e.generation AND v.voided_offset = e.byte_offset
                        AND (cardinality(p_stations) = 0 OR v.station = ANY (p_stations))
                        AND (p_from IS NULL OR v.day >= p_from) AND (p_to IS NULL OR v.day <= p_to))
  UNION ALL
  SELECT a.station, a.added_log, NULL, NULL, a.staff_no, a.added_name, a.added_bay, a.added_status, a.added_time,
         a.made_at, a.id, a.made_by, a.reason
    FROM public.standing_corrections a
   WHERE a.kind = 'add'
     AND (cardinality(p_stations) = 0 OR a.station = ANY (p_stations))
     AND (p_from IS NULL OR a.day >= p_from) AND (p_to IS NULL OR a.day <= p_to)
     AND (cardinality(p_staff) = 0 OR a.staff_no = ANY (p_staff))
$$;

-- Every correction stored, as in version 4, now under the station's lock
-- from its first look: two equal voids or two equal adds at once took
-- their looks before either was stored, and both passed.  The second now
-- waits for the first to end, then finds it.  An add of a punch the day
-- has already (a form sent twice, or a punch the records hold) is refused
-- here too, whoever inserts it.
CREATE OR REPLACE FUNCTION kadrun_check_correction() RETURNS trigger
LANGUAGE plpgsql SET search_path = pg_catalog, public, pg_temp AS $$
DECLARE
  target corrections%ROWTYPE;
  found_event events%ROWTYPE;
  standing approvals%ROWTYPE;
BEGIN
  PERFORM kadrun_lock_periods(NEW.station);
  IF NEW.kind = 'void' THEN
    SELECT * INTO found_event FROM events e
     WHERE e.station = NEW.station AND e.log = NEW.voided_log AND e.generation = NEW.voided_generation
       AND e.byte_offset = NEW.voided_offset;
    IF NOT FOUND THEN
      RAISE EXCEPTION 'station % has no record at log %, generation %, offset %', NEW.station, NEW.voided_log,
        NEW.voided_generation, NEW.voided_offset USING ERRCODE = 'no_data_found';
    END IF;
    IF EXISTS (SELECT 1 FROM standing_corrections c WHERE c.kind = 'void' AND c.station = NEW.station
                  AND c.voided_log = NEW.voided_log AND c.voided_generation = NEW.voided_generation
                  AND c.voided_offset = NEW.voided_offset) THEN
      RAISE EXCEPTION 'that record is already voided' USING ERRCODE = 'unique_violation';
    END IF;
    NEW.staff_no := found_event.staff_no;
    NEW.voided_time := found_event.local_time;
    NEW.day := found_event.local_time::date;
  ELSIF NEW.kind = 'withdraw' THEN
    SELECT * INTO target FROM corrections c WHERE c.id = NEW.withdrawn_id AND c.station = NEW.station;
    IF NOT FOUND THEN
      RAISE EXCEPTION 'station % has no correction %', NEW.station, NEW.withdrawn_id USING ERRCODE = 'no_data_found';
    END IF;
    IF target.kind = 'withdraw' THEN
      RAISE EXCEPTION 'correction % is a withdrawal; it cannot be withdrawn', target.id
        USING ERRCODE = 'invalid_parameter_value';
    END IF;
    IF EXISTS (SELECT 1 FROM corrections c WHERE c.kind = 'withdraw' AND c.withdrawn_id = target.id) THEN
      RAISE EXCEPTION 'correction % is already withdrawn', target.id USING ERRCODE = 'unique_violation';
    END IF;
    NEW.staff_no := target.staff_no;
    NEW.day := target.day;
  ELSE
    NEW.day := NEW.added_time::date;
    IF EXISTS (SELECT 1 FROM effective_events(ARRAY[NEW.station], NEW.day, NEW.day, ARRAY[NEW.staff_no]) x
                WHERE x.local_time = NEW.added_time AND x.status = NEW.added_status) THEN
      RAISE EXCEPTION 'staff number % of station % has status % at % already', NEW.staff_no, NEW.station,
        NEW.added_status, to_char(NEW.added_time, 'YYYY-MM-DD HH24:MI:SS') USING ERRCODE = 'unique_violation';
    END IF;
  END IF;
  standing := kadrun_standing_approval(NEW.station, NEW.day);
  IF standing.id IS NOT NULL THEN
    RAISE EXCEPTION 'station % is approved from % to % (approval %, by % at %): reopen the period first',
      NEW.station, standing.period_from, standing.period_to, standing.id, standing.approved_by,
      to_char(standing.approved_at, 'YYYY-MM-DD HH24:MI:SS TZH:TZM')
      USING ERRCODE = 'object_not_in_prerequisite_state', DETAIL = 'approval ' || standing.id;
  END IF;
  RETURN NEW;
END
$$;
