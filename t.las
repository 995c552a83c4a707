~Version
VERS. 2.0 : v
WRAP. NO : w
~Well
NULL. -999.25 : null
~Curve
DEPT.m : d
A.v/v : a
B.v/v : b
~ASCII
1.0 0.5 0.25
2.0 0.5 Infinity
3.0 0.5 0.25
