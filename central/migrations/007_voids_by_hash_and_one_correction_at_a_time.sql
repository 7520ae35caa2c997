-- Version 7: the effective events leave the voided records out by a hash
-- of the voids' keys, whatever the planner makes of them, and two
-- corrections of one station are checked one at a time.
--
-- As a join, the exclusion was the planner's to shape, and it misjudged
-- it: the records of a read come ordered by an index that leads with the
-- station, so it merged them with the station's voids on the station alone
-- and compared log, generation and offset for every pair (a station-month
-- of 12,850 records against its 63 voids: 800,000 comparisons, six times
-- the read without corrections); and since every record has some void of
-- its station, log and offset, it took the join to leave about one row,
-- which misled the plan above it.  `NOT IN` over a subquery is no join:
-- its rows are read once into a hash table and each record looks itself
-- up.  The subquery is a function the planner cannot see into, said to
-- return a thousand rows, so that the hash is chosen however many voids
-- the period has (a hashed subquery grows past the working memory rather
-- than falling back to a scan of the voids for every record).  `NOT IN`
-- means "not among" only with no NULL on either side: the records' key
-- columns are NOT NULL, and a void's by its CHECK, asked again below so
-- that no row could ever hide every record.

-- The keys of the records standing voids take out: the stations, days and
-- staff numbers as for the effective events.
CREATE OR REPLACE FUNCTION standing_void_keys(p_stations text[], p_from date, p_to date, p_staff integer[])
RETURNS TABLE (station text, log text, generation integer, byte_offset bigint)
LANGUAGE plpgsql STABLE PARALLEL SAFE ROWS 1000 SET search_path = pg_catalog, public, pg_temp AS $$
BEGIN
  RETURN QUERY
  SELECT v.station, v.voided_log, v.voided_generation, v.voided_offset FROM standing_corrections v
   WHERE v.kind = 'void' AND v.voided_log IS NOT NULL AND v.voided_generation IS NOT NULL
     AND v.voided_offset IS NOT NULL
     AND (cardinality(p_stations) = 0 OR v.station = ANY (p_stations))
     AND (p_from IS NULL OR v.day >= p_from) AND (p_to IS NULL OR v.day <= p_to)
     AND (cardinality(p_staff) = 0 OR v.staff_no = ANY (p_staff));
END
$$;
REVOKE ALL ON FUNCTION standing_void_keys(text[], date, date, integer[]) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION standing_void_keys(text[], date, date, integer[]) TO kadrun_web, kadrun_reader;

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
     AND (e.station, e.log, e.generation, e.byte_offset) NOT IN
         (SELECT k.station, k.log, k.generation, k.byte_offset
            FROM public.standing_void_keys(p_stations, p_from, p_to, p_staff) k)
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
