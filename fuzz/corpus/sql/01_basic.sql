CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c REAL, d BLOB);
INSERT INTO t VALUES (1,'x',1.5,x'00ff'),(2,NULL,-0.0,zeroblob(3)),(3,'yz',1e308,NULL);
SELECT a, b, c, d, typeof(c) FROM t WHERE b IS NOT NULL ORDER BY a DESC;
UPDATE t SET b = b || '!' WHERE a % 2 = 1;
DELETE FROM t WHERE c < 0;
SELECT count(*), sum(a), total(c), group_concat(b, ';') FROM t;
