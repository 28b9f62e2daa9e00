-- add source scan profile
ALTER TABLE sources ADD COLUMN scan_profile TEXT NOT NULL DEFAULT 'balanced';
UPDATE sources SET scan_profile = 'balanced'
WHERE scan_profile IS NULL OR trim(scan_profile) = '';
