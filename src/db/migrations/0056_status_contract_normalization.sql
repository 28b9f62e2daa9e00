-- status contract normalization
UPDATE videos SET status = 'canceled' WHERE status IN ('cancelled', 'cancelling');

-- Anything outside the status set becomes a failure. A listed status in
-- another letter case is left as it is.
UPDATE videos SET status = 'failed'
WHERE status IS NULL
   OR trim(status) = ''
   OR lower(status) NOT IN (
     'pending', 'importing', 'imported', 'makingsearchable',
     'paused', 'canceled', 'ready', 'failed');
