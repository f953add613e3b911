CREATE TABLE kv(k TEXT PRIMARY KEY, v INT) WITHOUT ROWID;
INSERT INTO kv VALUES ('a', 1) ON CONFLICT(k) DO UPDATE SET v = v + 1;
INSERT INTO kv VALUES ('a', 1) ON CONFLICT(k) DO UPDATE SET v = v + excluded.v;
INSERT OR REPLACE INTO kv VALUES ('b', '12'), ('c', 1.0), ('d', x'31');
SELECT k, v, typeof(v) FROM kv ORDER BY v, k;
SELECT CAST('12abc' AS INTEGER), CAST(x'3132' AS REAL), '10' + 5, 10 / 0, -9223372036854775808 / -1;
SELECT iif(1, 'y', 'n'), coalesce(NULL, NULL, 3), nullif(2, 2), likely(1), abs(-9223372036854775807);
