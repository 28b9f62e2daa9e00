-- backfill search coverage and clean completed phases
-- 1. Videos whose coverage was never copied take it from their canonical search vectors.
UPDATE videos
SET search_coverage = (
    SELECT a.search_coverage
    FROM processing_artifacts a
    WHERE a.owner_kind = 'video' AND a.owner_id = videos.id
      AND a.artifact_kind = 'search_vectors' AND a.fidelity = 'canonical'
      AND a.lifecycle_state = 'canonical_ready'
      AND a.search_coverage IS NOT NULL AND a.search_coverage <> ''
    ORDER BY a.updated_at DESC, a.rowid DESC
    LIMIT 1)
WHERE (search_coverage IS NULL OR search_coverage = '')
  AND EXISTS (
    SELECT 1
    FROM processing_artifacts a
    WHERE a.owner_kind = 'video' AND a.owner_id = videos.id
      AND a.artifact_kind = 'search_vectors' AND a.fidelity = 'canonical'
      AND a.lifecycle_state = 'canonical_ready'
      AND a.search_coverage IS NOT NULL AND a.search_coverage <> '');
-- 2. Job states were once recorded as phases; they are not phases and are removed.
UPDATE videos
SET completed_phases = json_remove(completed_phases, '$.pending', '$.paused', '$.canceled', '$.failed')
WHERE completed_phases IS NOT NULL AND completed_phases <> ''
  AND json_valid(completed_phases)
  AND json_type(completed_phases) = 'object'
  AND (json_type(completed_phases, '$.pending') IS NOT NULL
       OR json_type(completed_phases, '$.paused') IS NOT NULL
       OR json_type(completed_phases, '$.canceled') IS NOT NULL
       OR json_type(completed_phases, '$.failed') IS NOT NULL);
